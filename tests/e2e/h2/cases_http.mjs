// RFC 7540 section 8: request and response exchanges, header field rules, malformed requests,
// and server push (which a client never does).
import { FrameType, Flag, ErrorCode as E, u32 } from './frame.mjs';
import { encodeHeaders } from './hpack.mjs';
import { CaseFailure, fullResponse, fullResponses, response } from './expect.mjs';
import {
  connectionErrorCase, kEndHeaders, openPost, sendData, sendGet, sendHeaders, streamErrorCase,
} from './case_kit.mjs';

const without = (fields, name) => fields.filter(([n]) => n !== name);
const twice = (fields, name) => [...fields, fields.find(([n]) => n === name)];
const withValue = (fields, name, value) => fields.map(([n, v]) => [n, n === name ? value : v]);

// Requests the server must refuse as malformed with a stream error PROTOCOL_ERROR
// (RFC 7540 sections 8.1.2 to 8.1.2.3).
const kMalformedRequests = [
  ['8.1.2/1', 'a header field name in uppercase letters', (r) => [...r, ['X-Test', 'ok']]],
  ['8.1.2.1/1', 'an unknown pseudo-header field', (r) => [...r, [':test', 'ok']]],
  ['8.1.2.1/2', 'the response pseudo-header field :status', (r) => [...r, [':status', '200']]],
  ['8.1.2.1/4', 'a pseudo-header field after a regular one', (r) => [...r.slice(0, 3), ['x-test', 'ok'], ...r.slice(3)]],
  ['8.1.2.2/1', 'the connection-specific field "connection"', (r) => [...r, ['connection', 'keep-alive']]],
  ['8.1.2.2/2', 'TE with a value other than "trailers"', (r) => [...r, ['te', 'trailers, deflate']]],
  ['8.1.2.3/1', 'an empty :path', (r) => withValue(r, ':path', '')],
  ['8.1.2.3/2', 'no :method', (r) => without(r, ':method')],
  ['8.1.2.3/3', 'no :scheme', (r) => without(r, ':scheme')],
  ['8.1.2.3/4', 'no :path', (r) => without(r, ':path')],
  ['8.1.2.3/5', 'two :method fields', (r) => twice(r, ':method')],
  ['8.1.2.3/6', 'two :scheme fields', (r) => twice(r, ':scheme')],
  ['8.1.2.3/7', 'two :path fields', (r) => twice(r, ':path')],
];

const malformedCase = ([id, what, change]) => streamErrorCase(id, `sends a request with ${what}`, [E.PROTOCOL_ERROR], (c, ctx) => {
  sendHeaders(c, 1, change(ctx.request()));
  return 1;
});

// A POST whose body is `chunks`, the last one with END_STREAM unless `trailers` follow.
function sendPost(conn, ctx, { extra = [], chunks = ['test'], trailers, trailerFlags = Flag.END_STREAM | kEndHeaders }) {
  openPost(conn, ctx, 1, extra);
  chunks.forEach((chunk, i) => sendData(conn, 1, chunk, !trailers && i === chunks.length - 1 ? Flag.END_STREAM : 0));
  if (trailers) sendHeaders(conn, 1, trailers, trailerFlags);
  return 1;
}

function answeredCase(id, title, send) {
  return {
    id, title, expect: 'a response',
    async run(ctx) {
      const conn = await ctx.connect();
      send(conn, ctx);
      return response(conn, 1, ctx.timeout);
    },
  };
}

export const httpCases = [
  streamErrorCase('8.1/1', 'sends a second HEADERS frame without END_STREAM', [E.PROTOCOL_ERROR],
    (c, ctx) => sendPost(c, ctx, { trailers: [['x-trailer', 'ok']], trailerFlags: kEndHeaders })),
  {
    id: '8.1/2', title: 'sends a GET request', expect: 'a whole response whose body matches content-length',
    async run(ctx) {
      const conn = await ctx.connect();
      sendGet(conn, ctx, 1);
      const { status, headers, bodyLength } = await fullResponse(conn, 1, ctx.timeout);
      if (!/^[1-5]\d\d$/.test(status ?? '')) throw new CaseFailure(`:status ${status}`);
      if (ctx.hasPath && status !== '200') throw new CaseFailure(`status ${status} for ${ctx.path}`);
      const declared = headers.find(([n]) => n === 'content-length')?.[1];
      if (declared !== undefined && Number(declared) !== bodyLength) {
        throw new CaseFailure(`content-length ${declared}, body of ${bodyLength} octets`);
      }
      return `status ${status}, body of ${bodyLength} octets`;
    },
  },
  answeredCase('8.1/3', 'sends a POST with a body in two DATA frames and trailers', (c, ctx) => sendPost(c, ctx, {
    chunks: ['first part ', 'second part'], trailers: [['x-trailer', 'ok']],
  })),
  {
    id: '8.1/4', title: 'sends a HEAD request', expect: 'a response without body octets',
    async run(ctx) {
      const conn = await ctx.connect();
      sendHeaders(conn, 1, ctx.request([], 'HEAD'));
      const { status, bodyLength } = await fullResponse(conn, 1, ctx.timeout);
      if (bodyLength !== 0) throw new CaseFailure(`${bodyLength} body octets`);
      return `status ${status}, no body`;
    },
  },
  {
    id: '8.1/5', title: 'sends three requests on one connection', expect: 'three whole responses',
    async run(ctx) {
      const conn = await ctx.connect();
      for (const id of [1, 3, 5]) sendGet(conn, ctx, id, [['x-request', String(id)]]);
      const results = await fullResponses(conn, [1, 3, 5], ctx.timeout);
      return `statuses ${results.map((r) => r.status).join(', ')}`;
    },
  },
  ...kMalformedRequests.map(malformedCase),
  streamErrorCase('8.1.2.1/3', 'sends trailers with a pseudo-header field', [E.PROTOCOL_ERROR],
    (c, ctx) => sendPost(c, ctx, { trailers: [[':method', 'POST']] })),
  answeredCase('8.1.2.2/3', 'sends TE: trailers', (c, ctx) => sendGet(c, ctx, 1, [['te', 'trailers']])),
  streamErrorCase('8.1.2.6/1', 'sends content-length 1 with a body of 4 octets', [E.PROTOCOL_ERROR],
    (c, ctx) => sendPost(c, ctx, { extra: [['content-length', '1']] })),
  streamErrorCase('8.1.2.6/2', 'sends content-length 1 with two DATA frames of 4 octets', [E.PROTOCOL_ERROR],
    (c, ctx) => sendPost(c, ctx, { extra: [['content-length', '1']], chunks: ['test', 'test'] })),
  connectionErrorCase('8.2/1', 'sends a PUSH_PROMISE frame', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendGet(c, ctx, 1);
    const block = Buffer.concat([u32(2), encodeHeaders(ctx.request())]);
    c.send(FrameType.PUSH_PROMISE, kEndHeaders, 1, block);
  }),
];
