// HTTP/2 frames as the conformance runner writes and reads them (RFC 7540 section 4.1): a
// writer that takes any length, type, flags and stream (so it can write broken frames on
// purpose) and an incremental reader that never checks more than the 9-octet header needs.

export const kPreface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1');

export const FrameType = Object.freeze({
  DATA: 0x0, HEADERS: 0x1, PRIORITY: 0x2, RST_STREAM: 0x3, SETTINGS: 0x4,
  PUSH_PROMISE: 0x5, PING: 0x6, GOAWAY: 0x7, WINDOW_UPDATE: 0x8, CONTINUATION: 0x9,
});
const kTypeNames = Object.fromEntries(Object.entries(FrameType).map(([k, v]) => [v, k]));
export const typeName = (type) => kTypeNames[type] ?? `UNKNOWN(0x${type.toString(16)})`;

export const Flag = Object.freeze({
  END_STREAM: 0x1, ACK: 0x1, END_HEADERS: 0x4, PADDED: 0x8, PRIORITY: 0x20,
});

export const ErrorCode = Object.freeze({
  NO_ERROR: 0x0, PROTOCOL_ERROR: 0x1, INTERNAL_ERROR: 0x2, FLOW_CONTROL_ERROR: 0x3,
  SETTINGS_TIMEOUT: 0x4, STREAM_CLOSED: 0x5, FRAME_SIZE_ERROR: 0x6, REFUSED_STREAM: 0x7,
  CANCEL: 0x8, COMPRESSION_ERROR: 0x9, CONNECT_ERROR: 0xa, ENHANCE_YOUR_CALM: 0xb,
  INADEQUATE_SECURITY: 0xc, HTTP_1_1_REQUIRED: 0xd,
});
const kErrorNames = Object.fromEntries(Object.entries(ErrorCode).map(([k, v]) => [v, k]));
export const errorName = (code) => kErrorNames[code] ?? `UNKNOWN_ERROR(0x${code.toString(16)})`;

export const Setting = Object.freeze({
  HEADER_TABLE_SIZE: 0x1, ENABLE_PUSH: 0x2, MAX_CONCURRENT_STREAMS: 0x3,
  INITIAL_WINDOW_SIZE: 0x4, MAX_FRAME_SIZE: 0x5, MAX_HEADER_LIST_SIZE: 0x6,
});

export const kFrameHeaderSize = 9;
export const kDefaultMaxFrameSize = 16384;
export const kMaxWindow = 0x7fffffff;

// One frame's octets. `length` overrides the payload's own length for frames that lie about it.
export function encodeFrame(type, flags, streamId, payload = Buffer.alloc(0), length = payload.length) {
  const out = Buffer.alloc(kFrameHeaderSize + payload.length);
  out.writeUIntBE(length, 0, 3);
  out.writeUInt8(type, 3);
  out.writeUInt8(flags, 4);
  out.writeUInt32BE(streamId >>> 0, 5);
  payload.copy(out, kFrameHeaderSize);
  return out;
}

export function u32(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(value >>> 0);
  return b;
}

export function settingsPayload(pairs) {
  const b = Buffer.alloc(6 * pairs.length);
  pairs.forEach(([id, value], i) => {
    b.writeUInt16BE(id, 6 * i);
    b.writeUInt32BE(value >>> 0, 6 * i + 2);
  });
  return b;
}

// PRIORITY fields (also the prefix of a HEADERS frame with the PRIORITY flag).
export function priorityPayload(dependsOn, weight = 16, exclusive = false) {
  const b = Buffer.alloc(5);
  b.writeUInt32BE(((exclusive ? 0x80000000 : 0) | dependsOn) >>> 0);
  b.writeUInt8(weight - 1, 4);
  return b;
}

export function goawayPayload(lastStreamId, code, debug = '') {
  return Buffer.concat([u32(lastStreamId), u32(code), Buffer.from(debug)]);
}

// Pad Length octet, the content, then `padLength` zero octets (RFC 7540 section 6.1).
export function padded(content, padLength) {
  return Buffer.concat([Buffer.from([padLength]), content, Buffer.alloc(padLength)]);
}

// Splits received octets into frames; `push` returns the frames completed so far.
export class FrameReader {
  #pending = Buffer.alloc(0);

  push(chunk) {
    this.#pending = this.#pending.length ? Buffer.concat([this.#pending, chunk]) : chunk;
    const frames = [];
    while (this.#pending.length >= kFrameHeaderSize) {
      const length = this.#pending.readUIntBE(0, 3);
      if (this.#pending.length < kFrameHeaderSize + length) break;
      frames.push(decodeFrame(this.#pending.subarray(0, kFrameHeaderSize + length)));
      this.#pending = this.#pending.subarray(kFrameHeaderSize + length);
    }
    return frames;
  }
}

function decodeFrame(octets) {
  const frame = {
    length: octets.readUIntBE(0, 3),
    type: octets.readUInt8(3),
    flags: octets.readUInt8(4),
    streamId: octets.readUInt32BE(5) & kMaxWindow,
    payload: Buffer.from(octets.subarray(kFrameHeaderSize)),
  };
  describePayload(frame);
  return frame;
}

// Fields of the frames the runner looks into; a malformed payload leaves them out.
function describePayload(frame) {
  const p = frame.payload;
  switch (frame.type) {
    case FrameType.DATA:
    case FrameType.HEADERS:
      frame.fragment = stripPaddingAndPriority(frame);
      break;
    case FrameType.CONTINUATION:
      frame.fragment = p;
      break;
    case FrameType.PUSH_PROMISE: {
      const body = stripPaddingAndPriority(frame);
      if (body && body.length >= 4) {
        frame.promisedStreamId = body.readUInt32BE(0) & kMaxWindow;
        frame.fragment = body.subarray(4);
      }
      break;
    }
    case FrameType.RST_STREAM:
      if (p.length === 4) frame.errorCode = p.readUInt32BE(0);
      break;
    case FrameType.GOAWAY:
      if (p.length >= 8) {
        frame.lastStreamId = p.readUInt32BE(0) & kMaxWindow;
        frame.errorCode = p.readUInt32BE(4);
        frame.debug = p.subarray(8).toString('latin1');
      }
      break;
    case FrameType.WINDOW_UPDATE:
      if (p.length === 4) frame.increment = p.readUInt32BE(0) & kMaxWindow;
      break;
    case FrameType.SETTINGS:
      frame.settings = [];
      for (let i = 0; i + 6 <= p.length; i += 6) frame.settings.push([p.readUInt16BE(i), p.readUInt32BE(i + 2)]);
      break;
    default:
      break;
  }
}

function stripPaddingAndPriority(frame) {
  let body = frame.payload;
  if (frame.flags & Flag.PADDED) {
    if (body.length < 1 || body[0] >= body.length) return undefined;
    body = body.subarray(1, body.length - body[0]);
  }
  if (frame.type === FrameType.HEADERS && (frame.flags & Flag.PRIORITY)) {
    if (body.length < 5) return undefined;
    body = body.subarray(5);
  }
  return body;
}

export function describeFrame(frame) {
  let text = `${typeName(frame.type)} stream ${frame.streamId} flags 0x${frame.flags.toString(16)} length ${frame.length}`;
  if (frame.errorCode !== undefined) text += ` ${errorName(frame.errorCode)}`;
  return text;
}
