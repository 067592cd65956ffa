// RFC 7541: header blocks the server must refuse with COMPRESSION_ERROR, and blocks using the
// dynamic table, Huffman strings and table size updates it must accept.
import { ErrorCode as E, Setting } from './frame.mjs';
import {
  encodeHeaders, encodeHuffmanString, encodeInteger, encodeString, indexedField, kStaticTableSize, tableSizeUpdate,
} from './hpack.mjs';
import { huffmanEncode, huffmanEncodeSymbols, kEos } from './huffman.mjs';
import { response } from './expect.mjs';
import { connectionErrorCase, sendHeaders } from './case_kit.mjs';

const t = 't'.charCodeAt(0);

// Literal without indexing, new name, whose value is the given Huffman octets.
const huffmanValueField = (name, octets) => Buffer.concat([Buffer.from([0x00]), encodeString(name), encodeHuffmanString(octets)]);
// Literal with incremental indexing, new name.
const indexedLiteral = (name, value) => Buffer.concat([Buffer.from([0x40]), encodeString(name), encodeString(value)]);
// Literal without indexing whose name is a table index.
const literalIndexedName = (index, value) => Buffer.concat([encodeInteger(index, 4, 0x00), encodeString(value)]);

// A request's block with `extra` representation octets at its start or end.
const requestWith = (ctx, { before = [], after = [] }) => Buffer.concat([...before, encodeHeaders(ctx.request()), ...after]);

const kRefused = [
  ['hpack/2.3.3/1', 'sends an indexed field with an index past both tables', { after: [indexedField(kStaticTableSize + 9)] }],
  ['hpack/2.3.3/2', 'sends a literal whose name index is past both tables', { after: [literalIndexedName(kStaticTableSize + 9, 'x')] }],
  ['hpack/4.2/1', 'sends a dynamic table size update at the end of a block', { after: [tableSizeUpdate(0)] }],
  ['hpack/5.2/1', 'sends a Huffman string padded with more than 7 bits', {
    after: [huffmanValueField('x-test', Buffer.concat([huffmanEncode('testtest'), Buffer.from([0xff])]))],
  }],
  ['hpack/5.2/2', 'sends a Huffman string padded with zeros', { after: [huffmanValueField('x-test', huffmanEncodeSymbols([t], 0))] }],
  ['hpack/5.2/3', 'sends a Huffman string containing EOS', { after: [huffmanValueField('x-test', huffmanEncodeSymbols([t, kEos, t]))] }],
  ['hpack/6.1/1', 'sends an indexed field with index 0', { after: [indexedField(0)] }],
];

function refusedCase([id, title, parts]) {
  return connectionErrorCase(id, title, [E.COMPRESSION_ERROR], (c, ctx) => sendHeaders(c, 1, requestWith(ctx, parts)));
}

function acceptedCase(id, title, blocks) {
  return {
    id, title, expect: 'a response to each request',
    async run(ctx) {
      const conn = await ctx.connect();
      const notes = [];
      for (const [i, block] of blocks(ctx).entries()) {
        sendHeaders(conn, 2 * i + 1, block);
        notes.push(await response(conn, 2 * i + 1, ctx.timeout));
      }
      return notes.join(', ');
    },
  };
}

export const hpackCases = [
  ...kRefused.map(refusedCase),
  connectionErrorCase('hpack/6.3/1', 'sends a table size update above SETTINGS_HEADER_TABLE_SIZE', [E.COMPRESSION_ERROR], (c, ctx) => {
    const limit = c.setting(Setting.HEADER_TABLE_SIZE, 4096);
    sendHeaders(c, 1, requestWith(ctx, { before: [tableSizeUpdate(limit + 1)] }));
  }),
  acceptedCase('hpack/6.3/2', 'sends table size updates to 0 and back at the start of a block', (ctx) => [
    requestWith(ctx, { before: [tableSizeUpdate(0), tableSizeUpdate(4096)] }),
  ]),
  acceptedCase('hpack/6.2.1/1', 'indexes a field, then sends it by its dynamic index', (ctx) => [
    requestWith(ctx, { after: [indexedLiteral('x-indexed', 'first request')] }),
    requestWith(ctx, { after: [indexedField(kStaticTableSize + 1)] }),
  ]),
  acceptedCase('hpack/5.2/4', 'sends every name and value as a Huffman string', (ctx) => [
    Buffer.concat(ctx.request([['user-agent', 'h2 conformance runner']]).map(([name, value]) => Buffer.concat([
      Buffer.from([0x00]), encodeHuffmanString(huffmanEncode(name)), encodeHuffmanString(huffmanEncode(value)),
    ]))),
  ]),
  acceptedCase('hpack/6.1/2', 'sends the request with static table indexes', (ctx) => {
    const value = (name) => ctx.request().find(([n]) => n === name)[1];
    return [Buffer.concat([
      indexedField(2), indexedField(value(':scheme') === 'https' ? 7 : 6),
      literalIndexedName(4, value(':path')), literalIndexedName(1, value(':authority')),
    ])];
  }),
];
