// Floods and abuse: a server may close the connection or send GOAWAY (any code) within bounded
// time, or go on serving (it answers a PING sent afterwards); it must never hang. Every flood
// is bounded in frames and in time (five times the case time-out).
import { randomBytes } from 'node:crypto';
import { FrameType, Flag, ErrorCode as E, encodeFrame, errorName, priorityPayload, u32 } from './frame.mjs';
import { encodeHeaders, encodeInteger, literalField, tableSizeUpdate } from './hpack.mjs';
import { waitFor } from './expect.mjs';
import { kEndAll, openPost, sendHeaders } from './case_kit.mjs';
import { splitRequest } from './cases_connection.mjs';

const { HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, DATA, CONTINUATION } = FrameType;
const kBatchOctets = 64 * 1024;
const kBufferedLimit = 1024 * 1024;
const kContinuationLimit = 1024 * 1024;
const kOutcomeText = 'connection closed or GOAWAY (any code) in bounded time, or a PING afterwards answered';

// Writes the frames `frameAt(i)` gives for i < count, in batches, until the count, the
// deadline, a GOAWAY or a close; waits for the socket's buffer to drain when it is full (a
// server that stops reading stops the flood).
async function flood(conn, count, frameAt, deadline) {
  let sent = 0;
  let octets = 0;
  while (sent < count && Date.now() < deadline && !conn.closed && !conn.goaway) {
    const batch = [];
    let size = 0;
    while (sent < count && size < kBatchOctets) {
      const frame = frameAt(sent);
      batch.push(frame);
      size += frame.length;
      sent += 1;
    }
    conn.write(Buffer.concat(batch));
    octets += size;
    if (conn.writableLength > kBufferedLimit && !(await conn.drained(Math.max(1, deadline - Date.now())))) break;
    await new Promise(setImmediate);
  }
  return { sent, octets };
}

const endedNote = (conn, why) => (conn.goaway ? `GOAWAY ${errorName(conn.goaway.errorCode)}` : why);

// After a flood: GOAWAY, a close, or the answer to a fresh PING (and, for `request`, a fresh
// request's response) decide; responses still coming from the flood are passed over.
async function outcome(conn, ms, stats, request) {
  const tally = `after ${stats.sent} frames (${Math.round(stats.octets / 1024)} KiB)`;
  if (conn.goaway || conn.closed) return `${endedNote(conn, conn.closed)} ${tally}`;
  conn.resumeReading();
  const ping = randomBytes(8);
  conn.send(PING, 0, 0, ping);
  if (request) request();
  let answered = !request;
  let pinged = false;
  return waitFor(conn, ms, ({ frame, closed }) => {
    if (closed) return { ok: `${endedNote(conn, closed)} ${tally}` };
    if (frame.type === FrameType.GOAWAY) return { ok: `GOAWAY ${errorName(frame.errorCode)} ${tally}` };
    if (frame.type === PING && (frame.flags & Flag.ACK) && frame.payload.equals(ping)) pinged = true;
    if (request && frame.streamId === request.streamId && frame.blockType === HEADERS) answered = true;
    const started = conn.counts.get(HEADERS) ?? 0;
    return pinged && answered ? { ok: `kept serving ${tally}${started ? `, ${started} responses started` : ''}` } : undefined;
  }, `PING ACK${request ? ' and response' : ''}, GOAWAY or close ${tally}`);
}

function robustCase(id, title, { count, frameAt, paused = false, before, request }) {
  return {
    id, title, expect: kOutcomeText,
    async run(ctx) {
      const bound = 5 * ctx.timeout;
      const conn = await ctx.connect();
      if (before) before(conn, ctx);
      if (paused) conn.pauseReading();
      const stats = await flood(conn, count, (i) => frameAt(i, ctx), Date.now() + bound);
      const fresh = request ? Object.assign(() => request(conn, ctx, 2 * count + 1), { streamId: 2 * count + 1 }) : undefined;
      return outcome(conn, bound, stats, fresh);
    },
  };
}

const kPing = Buffer.from('flooding');

export const robustCases = [
  robustCase('robust.rapid_reset', 'opens and resets 1000 streams at once, then asks again', {
    count: 1000,
    frameAt: (i, ctx) => Buffer.concat([
      encodeFrame(HEADERS, kEndAll, 2 * i + 1, encodeHeaders(ctx.request())),
      encodeFrame(RST_STREAM, 0, 2 * i + 1, u32(E.CANCEL)),
    ]),
    request: (conn, ctx, streamId) => sendHeaders(conn, streamId, ctx.request()),
  }),
  robustCase('robust.ping_flood', 'sends 200,000 PINGs without reading', {
    count: 200000, paused: true, frameAt: () => encodeFrame(PING, 0, 0, kPing),
  }),
  robustCase('robust.settings_flood', 'sends 100,000 SETTINGS frames without reading', {
    count: 100000, paused: true, frameAt: () => encodeFrame(SETTINGS, 0, 0),
  }),
  robustCase('robust.zero_data_flood', 'sends 100,000 empty DATA frames on an open stream', {
    count: 100000, before: (conn, ctx) => openPost(conn, ctx, 1), frameAt: () => encodeFrame(DATA, 0, 1),
  }),
  robustCase('robust.priority_flood', 'sends 100,000 PRIORITY frames building a chain of idle streams', {
    count: 100000, frameAt: (i) => encodeFrame(PRIORITY, 0, 2 * i + 3, priorityPayload(2 * i + 1, 1 + (i % 256), i % 2 === 0)),
  }),
  robustCase('robust.hpack_table_size', 'sends 5,000 table size updates in one block, the last far above the limit', {
    count: 1,
    frameAt: (i, ctx) => encodeFrame(HEADERS, kEndAll, 1, Buffer.concat([
      ...Array.from({ length: 5000 }, (_, j) => tableSizeUpdate(j % 2 ? 4096 : 0)), encodeInteger(2 ** 32 - 1, 5, 0x20),
      encodeHeaders(ctx.request()),
    ])),
  }),
  {
    id: 'robust.continuation_flood', title: 'sends an endless header block in CONTINUATION frames',
    expect: 'connection closed or GOAWAY (any code) before 1 MiB of the block has been sent',
    async run(ctx) {
      const bound = 5 * ctx.timeout;
      const conn = await ctx.connect();
      sendHeaders(conn, 1, splitRequest(ctx)[0], Flag.END_STREAM);
      let n = 0;
      const fields = () => Buffer.concat(Array.from({ length: 150 }, () => literalField(`x-flood-${n++}`, 'v'.repeat(90))));
      const perFrame = encodeFrame(CONTINUATION, 0, 1, fields()).length;
      const stats = await flood(conn, Math.ceil(kContinuationLimit / perFrame), () => encodeFrame(CONTINUATION, 0, 1, fields()),
        Date.now() + bound);
      const tally = `after ${Math.round(stats.octets / 1024)} KiB of CONTINUATION`;
      if (conn.goaway || conn.closed) return `${endedNote(conn, conn.closed)} ${tally}`;
      return waitFor(conn, bound, ({ frame, closed }) => {
        if (closed) return { ok: `${endedNote(conn, closed)} ${tally}` };
        return frame.type === FrameType.GOAWAY ? { ok: `GOAWAY ${errorName(frame.errorCode)} ${tally}` } : undefined;
      }, `GOAWAY or close ${tally} (the server still waits for the header block)`);
    },
  },
];
