// HPACK for the conformance runner (RFC 7541). The encoder writes literals without indexing and
// without Huffman, so a header block never depends on what the server's table holds; the
// representations a case breaks on purpose are built from the primitives below. The decoder
// reads every representation, keeping the dynamic table in step with the server's encoder.
import { huffmanDecode } from './huffman.mjs';

// RFC 7541 Appendix A; index 1 is the first entry.
const kStaticTable = [
  [':authority', ''], [':method', 'GET'], [':method', 'POST'], [':path', '/'],
  [':path', '/index.html'], [':scheme', 'http'], [':scheme', 'https'], [':status', '200'],
  [':status', '204'], [':status', '206'], [':status', '304'], [':status', '400'],
  [':status', '404'], [':status', '500'], ['accept-charset', ''], ['accept-encoding', 'gzip, deflate'],
  ['accept-language', ''], ['accept-ranges', ''], ['accept', ''], ['access-control-allow-origin', ''],
  ['age', ''], ['allow', ''], ['authorization', ''], ['cache-control', ''],
  ['content-disposition', ''], ['content-encoding', ''], ['content-language', ''], ['content-length', ''],
  ['content-location', ''], ['content-range', ''], ['content-type', ''], ['cookie', ''],
  ['date', ''], ['etag', ''], ['expect', ''], ['expires', ''],
  ['from', ''], ['host', ''], ['if-match', ''], ['if-modified-since', ''],
  ['if-none-match', ''], ['if-range', ''], ['if-unmodified-since', ''], ['last-modified', ''],
  ['link', ''], ['location', ''], ['max-forwards', ''], ['proxy-authenticate', ''],
  ['proxy-authorization', ''], ['range', ''], ['referer', ''], ['refresh', ''],
  ['retry-after', ''], ['server', ''], ['set-cookie', ''], ['strict-transport-security', ''],
  ['transfer-encoding', ''], ['user-agent', ''], ['vary', ''], ['via', ''],
  ['www-authenticate', ''],
];
export const kStaticTableSize = kStaticTable.length;
const kEntryOverhead = 32;

// Integer with an N-bit prefix (RFC 7541 section 5.1); `firstBits` are the pattern's high bits.
export function encodeInteger(value, prefixBits, firstBits = 0) {
  const limit = 2 ** prefixBits - 1;
  if (value < limit) return Buffer.from([firstBits | value]);
  const out = [firstBits | limit];
  let rest = value - limit;
  while (rest >= 128) {
    out.push((rest % 128) + 128);
    rest = Math.floor(rest / 128);
  }
  out.push(rest);
  return Buffer.from(out);
}

// String literal without Huffman (H bit clear), or the given Huffman octets with H set.
export function encodeString(text) {
  const octets = Buffer.from(text);
  return Buffer.concat([encodeInteger(octets.length, 7), octets]);
}
export const encodeHuffmanString = (octets) => Buffer.concat([encodeInteger(octets.length, 7, 0x80), octets]);

// Literal Header Field without Indexing, new name (RFC 7541 section 6.2.2).
export const literalField = (name, value) => Buffer.concat([Buffer.from([0x00]), encodeString(name), encodeString(value)]);
export const indexedField = (index) => encodeInteger(index, 7, 0x80);
export const tableSizeUpdate = (size) => encodeInteger(size, 5, 0x20);

export const encodeHeaders = (fields) => Buffer.concat(fields.map(([name, value]) => literalField(name, value)));

export class HpackError extends Error {}

class InputReader {
  constructor(octets) { this.octets = octets; this.at = 0; }
  get done() { return this.at >= this.octets.length; }
  peek() { return this.octets[this.at]; }

  integer(prefixBits) {
    const limit = 2 ** prefixBits - 1;
    let value = this.#byte() & limit;
    if (value < limit) return value;
    for (let shift = 0; ; shift += 7) {
      if (shift > 28) throw new HpackError('integer too large');
      const b = this.#byte();
      value += (b & 0x7f) * 2 ** shift;
      if (!(b & 0x80)) return value;
    }
  }

  string() {
    const huffman = (this.peek() & 0x80) !== 0;
    const length = this.integer(7);
    if (this.at + length > this.octets.length) throw new HpackError('string runs past the block');
    const raw = this.octets.subarray(this.at, this.at + length);
    this.at += length;
    return (huffman ? huffmanDecode(raw) : raw).toString('latin1');
  }

  #byte() {
    if (this.done) throw new HpackError('block ends inside a representation');
    return this.octets[this.at++];
  }
}

export class HpackDecoder {
  #entries = []; // newest first
  #size = 0;
  #maxSize;

  constructor(maxSize = 4096) { this.#maxSize = maxSize; this.limit = maxSize; }

  // Decodes one whole header block to a list of [name, value]; throws HpackError (or the
  // Huffman decoder's error) when the block breaks a rule.
  decode(block) {
    const input = new InputReader(block);
    const fields = [];
    while (!input.done) {
      const first = input.peek();
      if (first & 0x80) fields.push(this.#lookup(input.integer(7)));
      else if (first & 0x40) fields.push(this.#literal(input, 6, true));
      else if (first & 0x20) this.#resize(input.integer(5), fields.length);
      else fields.push(this.#literal(input, 4, false));
    }
    return fields;
  }

  #literal(input, prefixBits, indexed) {
    const index = input.integer(prefixBits);
    const name = index === 0 ? input.string() : this.#lookup(index)[0];
    const field = [name, input.string()];
    if (indexed) this.#insert(field);
    return field;
  }

  #lookup(index) {
    if (index === 0) throw new HpackError('index 0');
    if (index <= kStaticTableSize) return kStaticTable[index - 1];
    const entry = this.#entries[index - kStaticTableSize - 1];
    if (!entry) throw new HpackError(`index ${index} is past the table`);
    return entry;
  }

  #resize(size, fieldsSoFar) {
    if (fieldsSoFar > 0) throw new HpackError('table size update after a field');
    if (size > this.limit) throw new HpackError(`table size update to ${size} above ${this.limit}`);
    this.#maxSize = size;
    this.#evict(0);
  }

  #insert([name, value]) {
    const size = name.length + value.length + kEntryOverhead;
    this.#evict(size);
    if (size <= this.#maxSize) {
      this.#entries.unshift([name, value]);
      this.#size += size;
    }
  }

  #evict(room) {
    while (this.#entries.length && this.#size + room > this.#maxSize) {
      const [name, value] = this.#entries.pop();
      this.#size -= name.length + value.length + kEntryOverhead;
    }
  }
}
