// RFC 7540 section 6: the rules of each frame type, flow control and CONTINUATION.
import { FrameType, Flag, ErrorCode as E, Setting, kMaxWindow, padded, priorityPayload, settingsPayload, u32 } from './frame.mjs';
import { encodeHeaders } from './hpack.mjs';
import { CaseFailure, dataFrame, nothingFor, pingAck, response, settingsAck } from './expect.mjs';
import {
  connectionErrorCase, goesOnCase, kEndAll, openPost, sendData, sendGet, sendHeaders, streamErrorCase,
} from './case_kit.mjs';
import { splitRequest } from './cases_connection.mjs';

const { DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION } = FrameType;
const kPing = Buffer.from('h2tools!');

const settingCase = (id, title, code, pairs) => connectionErrorCase(id, title, [code],
  (c) => c.send(SETTINGS, 0, 0, settingsPayload(pairs)));

// The server's first DATA on stream 1 must carry exactly `length` octets.
async function expectDataOf(conn, length, ms) {
  const frame = await dataFrame(conn, 1, ms);
  if (frame.fragment.length !== length) throw new CaseFailure(`DATA of ${frame.fragment.length} octets, not ${length}`);
  return `DATA of ${length} octet${length === 1 ? '' : 's'}`;
}

const notData = (ms) => (conn) => nothingFor(conn, ms, (f) => f?.type === DATA, 'DATA beyond the window');

// A case that asks for a response with a body while the stream's window is small.
function windowCase(id, title, act) {
  return { id, title, needsBody: true, expect: 'DATA frames within the flow-control window', run: act };
}

export const frameCases = [
  connectionErrorCase('6.1/1', 'sends a DATA frame on stream 0', [E.PROTOCOL_ERROR], (c) => sendData(c, 0, 'test', Flag.END_STREAM)),
  streamErrorCase('6.1/2', 'sends a DATA frame on a stream that is not open', [E.STREAM_CLOSED], (c, ctx) => {
    sendGet(c, ctx, 1);
    sendData(c, 1, 'test', Flag.END_STREAM);
    return 1;
  }),
  connectionErrorCase('6.1/3', 'sends a DATA frame with a pad length past its payload', [E.PROTOCOL_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    // Payload of 5 octets whose Pad Length says 6.
    c.send(DATA, Flag.PADDED | Flag.END_STREAM, 1, Buffer.from([6, 0x74, 0x65, 0x73, 0x74]));
  }),

  connectionErrorCase('6.2/1', 'sends HEADERS without END_HEADERS, then a PRIORITY frame', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, splitRequest(ctx)[0], Flag.END_STREAM);
    c.send(PRIORITY, 0, 3, priorityPayload(0));
  }),
  connectionErrorCase('6.2/2', 'sends HEADERS on another stream while a header block is open', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, splitRequest(ctx)[0], Flag.END_STREAM);
    sendHeaders(c, 3, ctx.request());
  }),
  connectionErrorCase('6.2/3', 'sends a HEADERS frame on stream 0', [E.PROTOCOL_ERROR], (c, ctx) => sendHeaders(c, 0, ctx.request())),
  connectionErrorCase('6.2/4', 'sends a HEADERS frame with a pad length past its payload', [E.PROTOCOL_ERROR], (c, ctx) => {
    const block = encodeHeaders(ctx.request());
    c.send(HEADERS, kEndAll | Flag.PADDED, 1, Buffer.concat([Buffer.from([block.length + 1]), block]));
  }),
  {
    id: '6.2/5', title: 'sends a padded HEADERS frame with a priority', expect: 'a response',
    async run(ctx) {
      const conn = await ctx.connect();
      const content = Buffer.concat([priorityPayload(0, 200), encodeHeaders(ctx.request())]);
      conn.send(HEADERS, kEndAll | Flag.PADDED | Flag.PRIORITY, 1, padded(content, 10));
      return response(conn, 1, ctx.timeout);
    },
  },

  connectionErrorCase('6.3/1', 'sends a PRIORITY frame on stream 0', [E.PROTOCOL_ERROR], (c) => c.send(PRIORITY, 0, 0, priorityPayload(1))),
  streamErrorCase('6.3/2', 'sends a PRIORITY frame of 4 octets', [E.FRAME_SIZE_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    c.send(PRIORITY, 0, 1, priorityPayload(0).subarray(0, 4));
    return 1;
  }),
  goesOnCase('6.3/3', 'sends PRIORITY frames for idle and closed streams', (c, ctx) => {
    c.send(PRIORITY, 0, 9, priorityPayload(0));
    sendGet(c, ctx, 1);
    c.send(PRIORITY, 0, 1, priorityPayload(9, 1, true));
  }),

  connectionErrorCase('6.4/1', 'sends a RST_STREAM frame on stream 0', [E.PROTOCOL_ERROR], (c) => c.send(RST_STREAM, 0, 0, u32(E.CANCEL))),
  connectionErrorCase('6.4/2', 'sends a RST_STREAM frame on an idle stream', [E.PROTOCOL_ERROR], (c) => c.send(RST_STREAM, 0, 1, u32(E.CANCEL))),
  connectionErrorCase('6.4/3', 'sends a RST_STREAM frame of 3 octets', [E.FRAME_SIZE_ERROR], (c, ctx) => {
    sendGet(c, ctx, 1);
    c.send(RST_STREAM, 0, 1, u32(E.CANCEL).subarray(0, 3));
  }),

  connectionErrorCase('6.5/1', 'sends a SETTINGS ACK with a payload', [E.FRAME_SIZE_ERROR],
    (c) => c.send(SETTINGS, Flag.ACK, 0, settingsPayload([[Setting.ENABLE_PUSH, 0]]))),
  connectionErrorCase('6.5/2', 'sends a SETTINGS frame on stream 1', [E.PROTOCOL_ERROR],
    (c) => c.send(SETTINGS, 0, 1, settingsPayload([[Setting.ENABLE_PUSH, 0]]))),
  connectionErrorCase('6.5/3', 'sends a SETTINGS frame of 3 octets', [E.FRAME_SIZE_ERROR],
    (c) => c.send(SETTINGS, 0, 0, Buffer.from([0, 2, 0]))),
  settingCase('6.5.2/1', 'sends SETTINGS_ENABLE_PUSH of 2', E.PROTOCOL_ERROR, [[Setting.ENABLE_PUSH, 2]]),
  settingCase('6.5.2/2', 'sends SETTINGS_INITIAL_WINDOW_SIZE of 2^31', E.FLOW_CONTROL_ERROR, [[Setting.INITIAL_WINDOW_SIZE, 2 ** 31]]),
  settingCase('6.5.2/3', 'sends SETTINGS_MAX_FRAME_SIZE of 2^14-1', E.PROTOCOL_ERROR, [[Setting.MAX_FRAME_SIZE, 16383]]),
  settingCase('6.5.2/4', 'sends SETTINGS_MAX_FRAME_SIZE of 2^24', E.PROTOCOL_ERROR, [[Setting.MAX_FRAME_SIZE, 2 ** 24]]),
  {
    id: '6.5.2/5', title: 'sends a SETTINGS frame with an unknown identifier', expect: 'SETTINGS ACK',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(SETTINGS, 0, 0, settingsPayload([[0xff, 1]]));
      return settingsAck(conn, ctx.timeout);
    },
  },
  windowCase('6.5.3/1', 'sends SETTINGS_INITIAL_WINDOW_SIZE twice in one frame (the last counts)', async (ctx) => {
    const conn = await ctx.connect([[Setting.INITIAL_WINDOW_SIZE, 100], [Setting.INITIAL_WINDOW_SIZE, 1]]);
    sendGet(conn, ctx, 1);
    return expectDataOf(conn, 1, ctx.timeout);
  }),
  {
    id: '6.5.3/2', title: 'sends a SETTINGS frame without ACK', expect: 'SETTINGS ACK',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(SETTINGS, 0, 0, settingsPayload([[Setting.ENABLE_PUSH, 0]]));
      return settingsAck(conn, ctx.timeout);
    },
  },

  {
    id: '6.7/1', title: 'sends a PING frame', expect: 'PING ACK with the same data',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(PING, 0, 0, kPing);
      return pingAck(conn, kPing, ctx.timeout);
    },
  },
  {
    id: '6.7/2', title: 'sends a PING ACK nobody asked for, then a PING', expect: 'no answer to the ACK; PING ACK for the PING',
    async run(ctx) {
      const conn = await ctx.connect();
      conn.send(PING, Flag.ACK, 0, Buffer.from('unasked!'));
      conn.send(PING, 0, 0, kPing);
      return pingAck(conn, kPing, ctx.timeout);
    },
  },
  connectionErrorCase('6.7/3', 'sends a PING frame on stream 1', [E.PROTOCOL_ERROR], (c) => c.send(PING, 0, 1, kPing)),
  connectionErrorCase('6.7/4', 'sends a PING frame of 6 octets', [E.FRAME_SIZE_ERROR], (c) => c.send(PING, 0, 0, kPing.subarray(0, 6))),

  connectionErrorCase('6.8/1', 'sends a GOAWAY frame on stream 1', [E.PROTOCOL_ERROR],
    (c) => c.send(GOAWAY, 0, 1, Buffer.concat([u32(0), u32(E.NO_ERROR)]))),
  {
    id: '6.8/2', title: 'sends GOAWAY after a request', expect: 'the request is still answered',
    async run(ctx) {
      const conn = await ctx.connect();
      sendGet(conn, ctx, 1);
      conn.send(GOAWAY, 0, 0, Buffer.concat([u32(0), u32(E.NO_ERROR)]));
      return response(conn, 1, ctx.timeout);
    },
  },

  connectionErrorCase('6.9/1', 'sends a WINDOW_UPDATE of 0 on stream 0', [E.PROTOCOL_ERROR], (c) => c.send(WINDOW_UPDATE, 0, 0, u32(0))),
  streamErrorCase('6.9/2', 'sends a WINDOW_UPDATE of 0 on a stream', [E.PROTOCOL_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    c.send(WINDOW_UPDATE, 0, 1, u32(0));
    return 1;
  }),
  connectionErrorCase('6.9/3', 'sends a WINDOW_UPDATE frame of 3 octets', [E.FRAME_SIZE_ERROR],
    (c) => c.send(WINDOW_UPDATE, 0, 0, u32(1).subarray(0, 3))),
  windowCase('6.9.1/1', 'sets the initial window to 1 octet, then asks for a body', async (ctx) => {
    const conn = await ctx.connect([[Setting.INITIAL_WINDOW_SIZE, 1]]);
    sendGet(conn, ctx, 1);
    return expectDataOf(conn, 1, ctx.timeout);
  }),
  connectionErrorCase('6.9.1/2', 'sends WINDOW_UPDATEs that take the connection window past 2^31-1', [E.FLOW_CONTROL_ERROR], (c) => {
    c.send(WINDOW_UPDATE, 0, 0, u32(kMaxWindow));
    c.send(WINDOW_UPDATE, 0, 0, u32(kMaxWindow));
  }),
  streamErrorCase('6.9.1/3', 'sends WINDOW_UPDATEs that take a stream window past 2^31-1', [E.FLOW_CONTROL_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    c.send(WINDOW_UPDATE, 0, 1, u32(kMaxWindow));
    c.send(WINDOW_UPDATE, 0, 1, u32(kMaxWindow));
    return 1;
  }),
  windowCase('6.9.2/1', 'opens the window by raising SETTINGS_INITIAL_WINDOW_SIZE after the request', async (ctx) => {
    const conn = await ctx.connect([[Setting.INITIAL_WINDOW_SIZE, 0]]);
    sendGet(conn, ctx, 1);
    await notData(200)(conn);
    conn.send(SETTINGS, 0, 0, settingsPayload([[Setting.INITIAL_WINDOW_SIZE, 1]]));
    return expectDataOf(conn, 1, ctx.timeout);
  }),
  windowCase('6.9.2/2', 'lowers SETTINGS_INITIAL_WINDOW_SIZE so a stream window goes negative', async (ctx) => {
    const conn = await ctx.connect([[Setting.INITIAL_WINDOW_SIZE, 5]]);
    sendGet(conn, ctx, 1);
    let got = 0;
    while (got < 5) got += (await dataFrame(conn, 1, ctx.timeout)).fragment.length;
    if (got !== 5) throw new CaseFailure(`${got} octets of DATA in a window of 5`);
    // Window 5 - 5 - (5 - 3) = -2; an increment of 3 leaves room for exactly 1 octet.
    conn.send(SETTINGS, 0, 0, settingsPayload([[Setting.INITIAL_WINDOW_SIZE, 3]]));
    await settingsAck(conn, ctx.timeout);
    await notData(200)(conn);
    conn.send(WINDOW_UPDATE, 0, 1, u32(3));
    return expectDataOf(conn, 1, ctx.timeout);
  }),
  settingCase('6.9.2/3', 'sends SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1', E.FLOW_CONTROL_ERROR, [[Setting.INITIAL_WINDOW_SIZE, 2 ** 31]]),

  {
    id: '6.10/1', title: 'sends a request in HEADERS and several CONTINUATION frames', expect: 'a response',
    async run(ctx) {
      const conn = await ctx.connect();
      const block = encodeHeaders(ctx.request([['x-one', 'a'.repeat(100)], ['x-two', 'b'.repeat(100)]]));
      const third = Math.floor(block.length / 3);
      conn.send(HEADERS, Flag.END_STREAM, 1, block.subarray(0, third));
      conn.send(CONTINUATION, 0, 1, block.subarray(third, 2 * third));
      conn.send(CONTINUATION, Flag.END_HEADERS, 1, block.subarray(2 * third));
      return response(conn, 1, ctx.timeout);
    },
  },
  connectionErrorCase('6.10/2', 'sends a DATA frame after a CONTINUATION without END_HEADERS', [E.PROTOCOL_ERROR], (c, ctx) => {
    const [first, rest] = splitRequest(ctx, 'POST');
    sendHeaders(c, 1, first, 0);
    c.send(CONTINUATION, 0, 1, rest);
    sendData(c, 1, 'test', Flag.END_STREAM);
  }),
  connectionErrorCase('6.10/3', 'sends a CONTINUATION frame on stream 0', [E.PROTOCOL_ERROR], (c, ctx) => {
    const [first, rest] = splitRequest(ctx);
    sendHeaders(c, 1, first, Flag.END_STREAM);
    c.send(CONTINUATION, Flag.END_HEADERS, 0, rest);
  }),
  connectionErrorCase('6.10/4', 'sends a CONTINUATION frame after HEADERS with END_HEADERS', [E.PROTOCOL_ERROR], (c, ctx) => {
    sendHeaders(c, 1, ctx.request());
    c.send(CONTINUATION, Flag.END_HEADERS, 1, encodeHeaders([['x-more', 'more']]));
  }),
  connectionErrorCase('6.10/5', 'sends a CONTINUATION frame after a CONTINUATION with END_HEADERS', [E.PROTOCOL_ERROR], (c, ctx) => {
    const [first, rest] = splitRequest(ctx);
    sendHeaders(c, 1, first, Flag.END_STREAM);
    c.send(CONTINUATION, Flag.END_HEADERS, 1, rest);
    c.send(CONTINUATION, Flag.END_HEADERS, 1, encodeHeaders([['x-more', 'more']]));
  }),
  connectionErrorCase('6.10/6', 'sends a CONTINUATION frame after a DATA frame', [E.PROTOCOL_ERROR], (c, ctx) => {
    openPost(c, ctx, 1);
    sendData(c, 1, 'test');
    c.send(CONTINUATION, Flag.END_HEADERS, 1, encodeHeaders([['x-more', 'more']]));
  }),
];

