// One client connection of the conformance runner: a socket (TCP with the prior-knowledge
// preface, or TLS with ALPN "h2"), the frames the server sends as a queue of events, and the
// header blocks among them decoded. The connection answers the server's SETTINGS and PING
// itself; everything else is up to the case.
import net from 'node:net';
import tls from 'node:tls';
import { Flag, FrameReader, FrameType, Setting, encodeFrame, errorName, kPreface, settingsPayload } from './frame.mjs';
import { HpackDecoder } from './hpack.mjs';

export class SetupError extends Error {}

function connectSocket({ host, port, useTls }, timeoutMs) {
  return new Promise((resolve, reject) => {
    const options = { host, port, ALPNProtocols: ['h2'], rejectUnauthorized: false };
    if (useTls && !net.isIP(host)) options.servername = host;
    const socket = useTls ? tls.connect(options) : net.connect({ host, port });
    const timer = setTimeout(() => { socket.destroy(); reject(new SetupError(`no connection in ${timeoutMs} ms`)); }, timeoutMs);
    socket.once('error', (e) => { clearTimeout(timer); reject(new SetupError(`cannot connect: ${e.message}`)); });
    socket.once(useTls ? 'secureConnect' : 'connect', () => {
      clearTimeout(timer);
      socket.removeAllListeners('error');
      if (useTls && socket.alpnProtocol !== 'h2') {
        socket.destroy();
        reject(new SetupError(`ALPN chose ${socket.alpnProtocol || 'nothing'}, not h2`));
        return;
      }
      socket.setNoDelay(true);
      resolve(socket);
    });
  });
}

export class H2Connection {
  #socket;
  #reader = new FrameReader();
  #events = [];
  #waiter = null;
  #block = null; // header block in progress: { frame, fragments }
  #hpack = new HpackDecoder();
  closed = null; // why the connection ended, once it has
  serverSettings = new Map();
  received = 0; // octets read from the server
  counts = new Map(); // frames read, by type
  goaway = null; // the first GOAWAY the server sent

  static async open(target, timeoutMs) {
    return new H2Connection(await connectSocket(target, timeoutMs));
  }

  constructor(socket) {
    this.#socket = socket;
    socket.on('data', (chunk) => this.#onData(chunk));
    socket.on('error', (e) => this.#onClosed(`connection error ${e.code || e.message}`));
    socket.on('end', () => this.#onClosed('connection closed'));
    socket.on('close', () => this.#onClosed('connection closed'));
  }

  // Octets as given; false once the socket's own buffer is full (see drained()).
  write(octets) {
    if (this.closed || this.#socket.destroyed) return true;
    return this.#socket.write(octets);
  }

  send(type, flags, streamId, payload, length) {
    return this.write(encodeFrame(type, flags, streamId, payload, length));
  }

  get writableLength() { return this.#socket.writableLength; }

  // Resolves true once written octets left the socket's buffer, false after `ms` or a close.
  drained(ms) {
    if (this.closed || this.#socket.writableLength === 0) return Promise.resolve(!this.closed);
    return new Promise((resolve) => {
      const done = (ok) => { clearTimeout(timer); this.#socket.off('drain', onDrain); this.#socket.off('close', onClose); resolve(ok); };
      const onDrain = () => done(true);
      const onClose = () => done(false);
      const timer = setTimeout(() => done(false), ms);
      this.#socket.on('drain', onDrain);
      this.#socket.on('close', onClose);
    });
  }

  pauseReading() { this.#socket.pause(); }
  resumeReading() { this.#socket.resume(); }

  // The next event: { frame } or { closed: reason }, or { timeout: true } after `ms`.
  next(ms) {
    if (this.#events.length) return Promise.resolve(this.#events.shift());
    if (this.closed) return Promise.resolve({ closed: this.closed });
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.#waiter = null; resolve({ timeout: true }); }, ms);
      this.#waiter = (event) => { clearTimeout(timer); this.#waiter = null; resolve(event); };
    });
  }

  // Preface and SETTINGS, then waits for the server's SETTINGS and its ACK of ours.
  async handshake(settings = [], timeoutMs = 2000) {
    this.write(kPreface);
    this.send(FrameType.SETTINGS, 0, 0, settingsPayload(settings));
    let theirs = false;
    let acked = false;
    const deadline = Date.now() + timeoutMs;
    while (!(theirs && acked)) {
      const event = await this.next(Math.max(1, deadline - Date.now()));
      if (event.timeout) throw new SetupError(`handshake: ${theirs ? 'no SETTINGS ACK' : 'no SETTINGS'} in ${timeoutMs} ms`);
      if (event.closed) throw new SetupError(`handshake: ${event.closed}`);
      const f = event.frame;
      if (f.type === FrameType.GOAWAY) throw new SetupError(`handshake: GOAWAY ${errorName(f.errorCode)} ${f.debug || ''}`);
      if (f.type !== FrameType.SETTINGS) continue;
      if (f.flags & Flag.ACK) acked = true;
      else theirs = true;
    }
  }

  setting(id, fallback) { return this.serverSettings.has(id) ? this.serverSettings.get(id) : fallback; }

  close() { this.#socket.destroy(); }

  #onData(chunk) {
    this.received += chunk.length;
    for (const frame of this.#reader.push(chunk)) {
      this.counts.set(frame.type, (this.counts.get(frame.type) ?? 0) + 1);
      if (frame.type === FrameType.GOAWAY && !this.goaway) this.goaway = frame;
      this.#answer(frame);
      this.#readHeaderBlock(frame);
      this.#emit({ frame });
    }
  }

  #answer(frame) {
    if (frame.type === FrameType.SETTINGS && !(frame.flags & Flag.ACK) && frame.streamId === 0) {
      for (const [id, value] of frame.settings) this.serverSettings.set(id, value);
      this.send(FrameType.SETTINGS, Flag.ACK, 0);
    } else if (frame.type === FrameType.PING && !(frame.flags & Flag.ACK) && frame.length === 8) {
      this.send(FrameType.PING, Flag.ACK, 0, frame.payload);
    }
  }

  // Gathers HEADERS or PUSH_PROMISE with their CONTINUATION frames; the frame that ends the
  // block carries `headers` (or `hpackError`), `blockType` and `endStream`.
  #readHeaderBlock(frame) {
    const starts = frame.type === FrameType.HEADERS || frame.type === FrameType.PUSH_PROMISE;
    if (starts && frame.fragment) this.#block = { first: frame, fragments: [frame.fragment] };
    else if (frame.type === FrameType.CONTINUATION && this.#block) this.#block.fragments.push(frame.fragment);
    else return;
    if (!(frame.flags & Flag.END_HEADERS)) return;
    const { first, fragments } = this.#block;
    this.#block = null;
    frame.blockType = first.type;
    frame.endStream = first.type === FrameType.HEADERS && (first.flags & Flag.END_STREAM) !== 0;
    try {
      frame.headers = this.#hpack.decode(Buffer.concat(fragments));
    } catch (e) {
      frame.hpackError = e.message;
    }
  }

  #emit(event) {
    if (this.#waiter) this.#waiter(event);
    else this.#events.push(event);
  }

  #onClosed(reason) {
    if (this.closed) return;
    this.closed = reason;
    this.#emit({ closed: reason });
  }
}

export const statusOf = (headers) => headers?.find(([name]) => name === ':status')?.[1];
export { Setting };
