// What a case waits for, with the alternatives the usual conformance checks accept. Each
// returns a short note of what came (for the report) or throws CaseFailure saying what came
// instead. Frames that do not decide (SETTINGS, WINDOW_UPDATE, responses on other streams)
// are passed over.
import { Flag, FrameType, errorName, describeFrame, u32 } from './frame.mjs';
import { statusOf } from './connection.mjs';

export class CaseFailure extends Error {}

const codeList = (codes) => codes.map(errorName).join(' or ');

// Feeds events to `decide` until it returns a verdict ({ ok } or { fail }); a time-out fails
// with what was awaited (text, or a function giving it) and the last frames seen.
export async function waitFor(conn, ms, decide, waitingFor) {
  const deadline = Date.now() + ms;
  const seen = [];
  for (;;) {
    const event = await conn.next(Math.max(1, deadline - Date.now()));
    if (event.timeout) {
      const recent = seen.slice(-3).join('; ');
      const what = typeof waitingFor === 'function' ? waitingFor() : waitingFor;
      throw new CaseFailure(`no ${what} within ${ms} ms${recent ? ` (last: ${recent})` : ''}`);
    }
    const verdict = decide(event);
    if (verdict?.fail) throw new CaseFailure(verdict.fail);
    if (verdict?.ok) return verdict.ok;
    if (event.frame) seen.push(describeFrame(event.frame));
  }
}

const isGoaway = (f) => f.type === FrameType.GOAWAY;
const goawayNote = (f) => `GOAWAY ${errorName(f.errorCode)}${f.debug ? ` "${f.debug.slice(0, 60)}"` : ''}`;

export const connectionErrorText = (codes) => `GOAWAY ${codeList(codes)}, or connection closed`;

export function connectionError(conn, codes, ms) {
  return waitFor(conn, ms, ({ frame, closed }) => {
    if (closed) return { ok: closed };
    if (!isGoaway(frame)) return undefined;
    return codes.includes(frame.errorCode) ? { ok: goawayNote(frame) } : { fail: `${goawayNote(frame)}, expected ${codeList(codes)}` };
  }, `GOAWAY ${codeList(codes)}`);
}

export const streamErrorText = (codes) => `RST_STREAM ${codeList(codes)}, or GOAWAY ${codeList(codes)}, or connection closed`;

export function streamError(conn, streamId, codes, ms) {
  return waitFor(conn, ms, ({ frame, closed }) => {
    if (closed) return { ok: closed };
    const reset = frame.type === FrameType.RST_STREAM && frame.streamId === streamId;
    if (!reset && !isGoaway(frame)) return undefined;
    const note = reset ? `RST_STREAM ${errorName(frame.errorCode)}` : goawayNote(frame);
    return codes.includes(frame.errorCode) ? { ok: note } : { fail: `${note}, expected ${codeList(codes)}` };
  }, `RST_STREAM or GOAWAY ${codeList(codes)} on stream ${streamId}`);
}

// Fails on anything that ends the connection: the case expected it to go on.
function connectionEnded({ frame, closed }) {
  if (closed) return { fail: closed };
  if (isGoaway(frame)) return { fail: goawayNote(frame) };
  return undefined;
}

export function pingAck(conn, data, ms) {
  return waitFor(conn, ms, (event) => {
    const f = event.frame;
    if (f && f.type === FrameType.PING && (f.flags & Flag.ACK)) {
      return f.payload.equals(data) ? { ok: 'PING ACK' } : { fail: `PING ACK with other data ${f.payload.toString('hex')}` };
    }
    return connectionEnded(event);
  }, 'PING ACK');
}

export function settingsAck(conn, ms) {
  return waitFor(conn, ms, (event) => {
    const f = event.frame;
    if (f && f.type === FrameType.SETTINGS && (f.flags & Flag.ACK)) return { ok: 'SETTINGS ACK' };
    return connectionEnded(event);
  }, 'SETTINGS ACK');
}

function streamReset(frame, streamId) {
  if (frame.type === FrameType.RST_STREAM && frame.streamId === streamId) {
    return { fail: `RST_STREAM ${errorName(frame.errorCode)} on stream ${streamId}` };
  }
  return undefined;
}

// The response's header block on `streamId`; resolves to the frame that ended it.
export async function responseHeaders(conn, streamId, ms) {
  let block;
  await waitFor(conn, ms, (event) => {
    const f = event.frame;
    if (!f) return connectionEnded(event);
    if (f.streamId === streamId && f.blockType === FrameType.HEADERS) {
      if (f.hpackError) return { fail: `response headers do not decode: ${f.hpackError}` };
      block = f;
      return { ok: 'HEADERS' };
    }
    return streamReset(f, streamId) ?? connectionEnded(event);
  }, `response HEADERS on stream ${streamId}`);
  return block;
}

export async function response(conn, streamId, ms) {
  const block = await responseHeaders(conn, streamId, ms);
  return `status ${statusOf(block.headers)}`;
}

// Whole responses on `streamIds`, read side by side, giving back flow-control credit as DATA
// arrives; resolves to one { status, headers, bodyLength } per stream, in order.
export async function fullResponses(conn, streamIds, ms) {
  const results = new Map(streamIds.map((id) => [id, { status: undefined, headers: undefined, bodyLength: 0, done: false }]));
  const left = () => [...results].filter(([, r]) => !r.done).map(([id]) => id).join(', ');
  await waitFor(conn, ms, (event) => {
    const f = event.frame;
    if (!f || isGoaway(f)) return connectionEnded(event);
    const r = results.get(f.streamId);
    if (!r) return undefined;
    const reset = streamReset(f, f.streamId);
    if (reset) return reset;
    if (f.blockType === FrameType.HEADERS && !r.headers) {
      if (f.hpackError) return { fail: `response headers do not decode: ${f.hpackError}` };
      r.headers = f.headers;
      r.status = statusOf(f.headers);
    } else if (f.type === FrameType.DATA) {
      r.bodyLength += f.fragment?.length ?? 0;
      giveCredit(conn, f);
    }
    if ((f.type === FrameType.DATA || f.blockType === FrameType.HEADERS) && (f.flags & Flag.END_STREAM || f.endStream)) r.done = true;
    return [...results.values()].every((x) => x.done) ? { ok: 'responses' } : undefined;
  }, () => `the end of the response on stream ${left()}`);
  return streamIds.map((id) => results.get(id));
}

export async function fullResponse(conn, streamId, ms) {
  return (await fullResponses(conn, [streamId], ms))[0];
}

function giveCredit(conn, data) {
  if (data.length === 0) return;
  conn.send(FrameType.WINDOW_UPDATE, 0, 0, u32(data.length));
  if (!(data.flags & Flag.END_STREAM)) conn.send(FrameType.WINDOW_UPDATE, 0, data.streamId, u32(data.length));
}

// The next DATA frame on `streamId`.
export async function dataFrame(conn, streamId, ms) {
  let data;
  await waitFor(conn, ms, (event) => {
    const f = event.frame;
    if (!f) return connectionEnded(event);
    if (f.streamId === streamId && f.type === FrameType.DATA) {
      data = f;
      return { ok: 'DATA' };
    }
    return streamReset(f, streamId) ?? connectionEnded(event);
  }, `DATA on stream ${streamId}`);
  return data;
}

// Throws if a frame `unwanted` picks arrives within `ms`; other frames are kept out of the way.
export async function nothingFor(conn, ms, unwanted, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const event = await conn.next(Math.max(1, deadline - Date.now()));
    if (event.timeout) return;
    if (event.closed) throw new CaseFailure(event.closed);
    if (unwanted(event.frame)) throw new CaseFailure(`${what}: ${describeFrame(event.frame)}`);
  }
}
