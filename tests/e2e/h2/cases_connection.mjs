// RFC 7540 sections 3.5 (preface), 4 (frames, sizes, header blocks) and 5 (stream states,
// identifiers, concurrency, priority, error handling, extensions).
import { FrameType, Flag, ErrorCode as E, Setting, kPreface, priorityPayload, u32 } from './frame.mjs';
import { encodeHeaders } from './hpack.mjs';
import { connectionError, fullResponse, pingAck, response, streamError, streamErrorText, waitFor } from './expect.mjs';
import {
  connectionErrorCase, goesOnCase, kEndAll, kEndHeaders, openPost, sendData, sendGet, sendHeaders,
  streamErrorCase,
} from './case_kit.mjs';

const { HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION } = FrameType;
const kPing = Buffer.from('h2tools!');
const kUnknownType = 0x16;

// A request's header block split in two: the first part for a HEADERS frame without
// END_HEADERS, the rest for what follows.
export function splitRequest(ctx, method = 'GET') {
  const block = encodeHeaders(ctx.request([], method));
  const half = block.length >> 1;
  return [block.subarray(0, half), block.subarray(half)];
}

// Sends a DATA, HEADERS or CONTINUATION frame on stream 1, the stream a case has closed in
// one way or another; gives the stream.
function sendOnStream1(conn, ctx, frame) {
  if (frame === 'DATA') sendData(conn, 1, 'test', Flag.END_STREAM);
  else if (frame === 'HEADERS') sendHeaders(conn, 1, ctx.request());
  else conn.send(CONTINUATION, kEndHeaders, 1, encodeHeaders(ctx.request()));
  return 1;
}

// A CONTINUATION out of place may be taken as a broken header block instead.
const closedCodes = (frame) => (frame === 'CONTINUATION' ? [E.STREAM_CLOSED, E.PROTOCOL_ERROR] : [E.STREAM_CLOSED]);

// A PING with flags or a stream field to be ignored is answered all the same (RFC 7540 section 4.1).
function pingAnsweredCase(id, title, flags, streamField) {
  return {
    id, title, expect: 'PING ACK with the same data',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(PING, flags, streamField, kPing);
      return pingAck(conn, kPing, ctx.timeout);
    },
  };
}

function idleCase(n, what, send) {
  return connectionErrorCase(`5.1/${n}`, `idle: ${what}`, [E.PROTOCOL_ERROR], send);
}

// half closed (remote) after a whole GET; closed after the client's RST_STREAM.
function halfClosedCase(n, frame) {
  return streamErrorCase(`5.1/${n}`, `half closed (remote): sends a ${frame} frame`, closedCodes(frame), (conn, ctx) => {
    sendGet(conn, ctx, 1);
    return sendOnStream1(conn, ctx, frame);
  });
}

function resetCase(n, frame) {
  return streamErrorCase(`5.1/${n}`, `closed: sends a ${frame} frame after sending RST_STREAM`, closedCodes(frame), (conn, ctx) => {
    openPost(conn, ctx, 1);
    conn.send(RST_STREAM, 0, 1, u32(E.CANCEL));
    return sendOnStream1(conn, ctx, frame);
  });
}

// closed after both sides sent END_STREAM: the whole response is read first.
function closedCase(n, frame) {
  return streamErrorCase(`5.1/${n}`, `closed: sends a ${frame} frame after the response ended`, closedCodes(frame), async (conn, ctx) => {
    sendGet(conn, ctx, 1);
    await fullResponse(conn, 1, ctx.timeout);
    return sendOnStream1(conn, ctx, frame);
  });
}

export const connectionCases = [
  {
    id: '3.5/1', title: 'sends the client connection preface', expect: 'a SETTINGS frame as the first frame',
    async run(ctx) {
      const conn = await ctx.connectRaw();
      conn.write(kPreface);
      conn.send(SETTINGS, 0, 0);
      return waitFor(conn, ctx.timeout, ({ frame, closed }) => {
        if (closed) return { fail: closed };
        const ok = frame.type === SETTINGS && !(frame.flags & Flag.ACK) && frame.streamId === 0;
        return ok ? { ok: 'SETTINGS' } : { fail: `first frame is ${frame.type}` };
      }, 'SETTINGS');
    },
  },
  {
    id: '3.5/2', title: 'sends an invalid connection preface', expect: 'GOAWAY PROTOCOL_ERROR, or connection closed',
    async run(ctx) {
      const conn = await ctx.connectRaw();
      conn.write(Buffer.from('INVALID CONNECTION PREFACE\r\n\r\n'));
      return connectionError(conn, [E.PROTOCOL_ERROR], ctx.timeout);
    },
  },

  goesOnCase('4.1/1', 'sends a frame of unknown type', (c) => c.send(kUnknownType, 0, 0, kPing)),
  pingAnsweredCase('4.1/2', 'sends a PING with undefined flags set', 0x16 | 0xe0, 0),
  pingAnsweredCase('4.1/3', 'sends a PING with the reserved bit of the stream identifier set', 0, 0x80000000),

  {
    id: '4.2/1', title: 'sends a DATA frame with 2^14 octets', expect: 'a response (the frame is accepted)',
    async run(ctx) {
      const conn = await ctx.connect();
      openPost(conn, ctx, 1);
      sendData(conn, 1, Buffer.alloc(16384, 0x61), Flag.END_STREAM);
      return response(conn, 1, ctx.timeout);
    },
  },
  streamErrorCase('4.2/2', 'sends a DATA frame larger than SETTINGS_MAX_FRAME_SIZE', [E.FRAME_SIZE_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    sendData(c, 1, Buffer.alloc(c.setting(Setting.MAX_FRAME_SIZE, 16384) + 1, 0x61), Flag.END_STREAM);
    return 1;
  }),
  connectionErrorCase('4.2/3', 'sends a HEADERS frame larger than SETTINGS_MAX_FRAME_SIZE', [E.FRAME_SIZE_ERROR], (c, ctx) => {
    const max = c.setting(Setting.MAX_FRAME_SIZE, 16384);
    const fillers = Array.from({ length: Math.ceil(max / 1000) + 1 }, (_, i) => [`x-filler-${i}`, 'f'.repeat(990)]);
    sendHeaders(c, 1, ctx.request(fillers));
  }),

  connectionErrorCase('4.3/1', 'sends a header block that ends inside a field', [E.COMPRESSION_ERROR], (c, ctx) => {
    const block = Buffer.concat([encodeHeaders(ctx.request()), Buffer.from([0x00, 0x05, 0x61])]);
    sendHeaders(c, 1, block);
  }),
  connectionErrorCase('4.3/2', 'sends a PRIORITY frame in the middle of a header block', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, splitRequest(ctx)[0], Flag.END_STREAM);
    c.send(PRIORITY, 0, 1, priorityPayload(0));
  }),
  connectionErrorCase('4.3/3', 'sends HEADERS on another stream in the middle of a header block', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, splitRequest(ctx)[0], Flag.END_STREAM);
    sendHeaders(c, 3, ctx.request());
  }),

  idleCase(1, 'sends a DATA frame', (c) => sendData(c, 1, 'test', Flag.END_STREAM)),
  idleCase(2, 'sends a RST_STREAM frame', (c) => c.send(RST_STREAM, 0, 1, u32(E.CANCEL))),
  idleCase(3, 'sends a WINDOW_UPDATE frame', (c) => c.send(WINDOW_UPDATE, 0, 1, u32(100))),
  idleCase(4, 'sends a CONTINUATION frame', (c, ctx) => c.send(CONTINUATION, kEndHeaders, 1, encodeHeaders(ctx.request()))),
  halfClosedCase(5, 'DATA'),
  halfClosedCase(6, 'HEADERS'),
  halfClosedCase(7, 'CONTINUATION'),
  resetCase(8, 'DATA'),
  resetCase(9, 'HEADERS'),
  resetCase(10, 'CONTINUATION'),
  closedCase(11, 'DATA'),
  closedCase(12, 'HEADERS'),
  closedCase(13, 'CONTINUATION'),

  connectionErrorCase('5.1.1/1', 'sends an even-numbered stream identifier', [E.PROTOCOL_ERROR], (c, ctx) => sendGet(c, ctx, 2)),
  connectionErrorCase('5.1.1/2', 'sends a stream identifier smaller than a previous one', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendGet(c, ctx, 5);
    sendGet(c, ctx, 3);
  }),

  {
    id: '5.1.2/1', title: 'opens more streams than SETTINGS_MAX_CONCURRENT_STREAMS', needsBody: true,
    expect: streamErrorText([E.PROTOCOL_ERROR, E.REFUSED_STREAM]),
    async run(ctx) {
      // A window of 0 keeps every response from finishing, so the streams stay open.
      const conn = await ctx.connect([[Setting.INITIAL_WINDOW_SIZE, 0]]);
      const limit = conn.setting(Setting.MAX_CONCURRENT_STREAMS);
      if (limit === undefined) return { skip: 'the server advertises no SETTINGS_MAX_CONCURRENT_STREAMS' };
      if (limit > 1000) return { skip: `SETTINGS_MAX_CONCURRENT_STREAMS ${limit} is too many to open here` };
      for (let i = 0; i <= limit; i += 1) sendGet(conn, ctx, 2 * i + 1);
      return streamError(conn, 2 * limit + 1, [E.PROTOCOL_ERROR, E.REFUSED_STREAM], ctx.timeout);
    },
  },

  streamErrorCase('5.3.1/1', 'sends HEADERS that depend on their own stream', [E.PROTOCOL_ERROR], (c, ctx) => {
    const block = Buffer.concat([priorityPayload(1), encodeHeaders(ctx.request())]);
    c.send(HEADERS, kEndAll | Flag.PRIORITY, 1, block);
    return 1;
  }),
  streamErrorCase('5.3.1/2', 'sends PRIORITY that depends on its own stream', [E.PROTOCOL_ERROR], (c) => {
    c.send(PRIORITY, 0, 1, priorityPayload(1));
    return 1;
  }),

  {
    id: '5.4.1/1', title: 'sends an invalid PING (connection error), then waits', expect: 'connection closed (after a GOAWAY)',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(PING, 0, 3, kPing);
      let goaway = '';
      return waitFor(conn, ctx.timeout, ({ frame, closed }) => {
        if (closed) return { ok: `${goaway}${closed}` };
        if (frame.type === FrameType.GOAWAY) goaway = 'GOAWAY, then ';
        return undefined;
      }, 'the end of the connection');
    },
  },
  {
    id: '5.4.1/2', title: 'sends an invalid PING after a request',
    expect: 'GOAWAY PROTOCOL_ERROR naming stream 1 as the last one processed',
    async run(ctx) {
      const conn = await ctx.connect();
      sendGet(conn, ctx, 1);
      await response(conn, 1, ctx.timeout);
      conn.send(PING, 0, 3, kPing);
      return waitFor(conn, ctx.timeout, ({ frame, closed }) => {
        if (closed) return { fail: `${closed} without GOAWAY` };
        if (frame.type !== FrameType.GOAWAY) return undefined;
        if (frame.errorCode !== E.PROTOCOL_ERROR) return { fail: `GOAWAY code ${frame.errorCode}` };
        return frame.lastStreamId === 1 ? { ok: 'GOAWAY PROTOCOL_ERROR, last stream 1' }
          : { fail: `GOAWAY last stream ${frame.lastStreamId}` };
      }, 'GOAWAY');
    },
  },

  goesOnCase('5.5/1', 'sends frames of unknown type on stream 0 and an idle stream', (c) => {
    c.send(0xff, 0xff, 0, kPing);
    c.send(0xfe, 0, 1, kPing);
  }),
  connectionErrorCase('5.5/2', 'sends a frame of unknown type in the middle of a header block', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, splitRequest(ctx)[0], Flag.END_STREAM);
    c.send(kUnknownType, 0, 1, kPing);
  }),
];
