// What the case tables are made of: the context a case runs in (connections, the request it
// sends) and the common shapes of a case, "do this, then expect that".
import { randomBytes } from 'node:crypto';
import { H2Connection } from './connection.mjs';
import { Flag, FrameType } from './frame.mjs';
import { encodeHeaders } from './hpack.mjs';
import { connectionError, connectionErrorText, pingAck, streamError, streamErrorText } from './expect.mjs';

// options: { host, port, tls, path, timeoutMs, hasPath }
export function makeContext(options) {
  const target = { host: options.host, port: options.port, useTls: options.tls };
  const conns = [];
  return {
    timeout: options.timeoutMs,
    path: options.path,
    hasPath: options.hasPath,
    // A connection after the preface and the SETTINGS exchange, with our `settings` in it.
    async connect(settings = []) {
      const conn = await this.connectRaw();
      await conn.handshake(settings, options.timeoutMs);
      return conn;
    },
    async connectRaw() {
      const conn = await H2Connection.open(target, options.timeoutMs);
      conns.push(conn);
      return conn;
    },
    request(extra = [], method = 'GET', path = options.path) {
      return [[':method', method], [':scheme', options.tls ? 'https' : 'http'], [':path', path],
        [':authority', `${options.host}:${options.port}`], ...extra];
    },
    closeAll() { conns.forEach((c) => c.close()); },
  };
}

export const kEndHeaders = Flag.END_HEADERS;
export const kEndAll = Flag.END_HEADERS | Flag.END_STREAM;

export function sendHeaders(conn, streamId, fieldsOrBlock, flags = kEndAll) {
  const block = Buffer.isBuffer(fieldsOrBlock) ? fieldsOrBlock : encodeHeaders(fieldsOrBlock);
  conn.send(FrameType.HEADERS, flags, streamId, block);
}

// A whole GET request (the stream is half-closed (remote) for the server afterwards).
export const sendGet = (conn, ctx, streamId, extra = []) => sendHeaders(conn, streamId, ctx.request(extra));

// A POST whose body is still to come (the stream stays open).
export const openPost = (conn, ctx, streamId, extra = []) => sendHeaders(conn, streamId, ctx.request(extra, 'POST'), kEndHeaders);

export const sendData = (conn, streamId, data, flags = 0) => conn.send(FrameType.DATA, flags, streamId, Buffer.from(data));

export async function expectPingAnswered(conn, ctx) {
  const data = randomBytes(8);
  conn.send(FrameType.PING, 0, 0, data);
  return pingAck(conn, data, ctx.timeout);
}

// "Do `act` on a fresh connection, then expect a connection error with one of `codes`".
export function connectionErrorCase(id, title, codes, act, settings = []) {
  return {
    id, title, expect: connectionErrorText(codes),
    async run(ctx) {
      const conn = await ctx.connect(settings);
      await act(conn, ctx);
      return connectionError(conn, codes, ctx.timeout);
    },
  };
}

// "Do `act` (which gives the stream it breaks), then expect a stream error with one of `codes`".
export function streamErrorCase(id, title, codes, act, extra = {}) {
  return {
    id, title, expect: streamErrorText(codes), ...extra,
    async run(ctx) {
      const conn = await ctx.connect(extra.settings ?? []);
      const streamId = await act(conn, ctx);
      return streamError(conn, streamId, codes, ctx.timeout);
    },
  };
}

// "Do `act`; the connection goes on, as a PING answered afterwards shows".
export function goesOnCase(id, title, act) {
  return {
    id, title, expect: 'ignored: a PING sent afterwards is answered',
    async run(ctx) {
      const conn = await ctx.connect();
      await act(conn, ctx);
      return expectPingAnswered(conn, ctx);
    },
  };
}
