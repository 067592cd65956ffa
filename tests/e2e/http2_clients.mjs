// HTTP/2 with real clients against examples/http2_server, over TLS (ALPN h2) and on plain TCP
// (prior knowledge): curl, nghttp (with its PRIORITY frames, and server push), Node's http2
// client (many streams at once, bodies both ways under flow control, a slow answer beside fast
// ones, an upload), then peers that misbehave: one that stops reading, one that sends half a
// frame, one that floods PINGs, one that vanishes; everyone else is served meanwhile, and the
// server's descriptors come back after many short connections.
//
//   node http2_clients.mjs HTTP2_SERVER MAKE_CERT_SCRIPT
import http2 from 'node:http2';
import net from 'node:net';
import tls from 'node:tls';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { certificateFolder, check, freePort, startServer, stopServer } from './support.mjs';

const [http2Server, makeCert] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const root = mkdtempSync(path.join(os.tmpdir(), 'qel-h2-root-'));
const uploads = path.join(root, 'uploads');
mkdirSync(uploads);
process.on('exit', () => rmSync(root, { recursive: true, force: true }));
const files = {
  'index.html': Buffer.from('<html><head><script src="/app.js"></script></head><body>h2</body></html>'),
  'app.js': Buffer.from('console.log("pushed");\n'),
  'style.css': Buffer.from('body { color: black; }\n'),
  'file20k.bin': randomBytes(20000),
  'big.bin': randomBytes(5 * 1024 * 1024),
};
for (const [name, data] of Object.entries(files)) writeFileSync(path.join(root, name), data);

const certDir = certificateFolder(makeCert);
const pem = path.join(certDir, 'qel.pem');
const port = await freePort();
const server = await startServer(http2Server, ['--port', String(port), '--cert', pem, '--key', pem, '--root', root,
                                               '--uploads', uploads, '--push', '/index.html=/app.js,/style.css'],
                                 'listening');
const plainPort = await freePort();
const plain = await startServer(http2Server, ['--port', String(plainPort), '--root', root], 'listening');
const tlsBase = `https://127.0.0.1:${port}`;
const plainBase = `http://127.0.0.1:${plainPort}`;

const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;
const curl = (args) => execFileSync('curl', ['-s', '--max-time', '20', ...args], { maxBuffer: 64 << 20 });

function h2connect(base, settings = {}) {
  const session = http2.connect(base, { rejectUnauthorized: false, settings });
  session.on('error', () => {});
  return session;
}

function request(session, headers, body) {
  return new Promise((resolve, reject) => {
    const req = session.request(headers);
    const chunks = [];
    let head;
    req.on('response', (h) => { head = h; });
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => resolve({ head, body: Buffer.concat(chunks) }));
    req.on('error', reject);
    if (body) req.end(body); else req.end();
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)),
                       new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: nothing in ${ms} ms`)), ms); })]);
}

// ---- Real clients ------------------------------------------------------------------------------

function curlCases() {
  for (const [name, args] of [['TLS', ['-k', '--http2', `${tlsBase}`]], ['prior knowledge', ['--http2-prior-knowledge', `${plainBase}`]]]) {
    const [flag1, flag2, base] = args.length === 3 ? args : [args[0], null, args[1]];
    const opts = [flag1, ...(flag2 ? [flag2] : [])];
    const got = curl([...opts, '-w', '%{http_version} %{http_code}', '-o', path.join(root, 'out.bin'), `${base}/file20k.bin`]).toString();
    check(got === '2 200', `curl ${name}: ${got}`);
    check(readFileSync(path.join(root, 'out.bin')).equals(files['file20k.bin']), `curl ${name}: the file differs`);
    const script = curl([...opts, `${base}/qelWebSockets.js`]);
    check(script.includes('WebSocket'), `curl ${name}: built-in script missing`);
    const missing = curl([...opts, '-w', '%{http_code}', '-o', '/dev/null', `${base}/nothing-here`]).toString();
    check(missing === '404', `curl ${name}: missing file answered ${missing}`);
    const twice = curl([...opts, '-w', ' %{http_code}', `${base}/qelWebSockets.js,qelWebSockets.js`]).toString();
    check(twice === "A request names each of the library's documents at most once. 400", `curl ${name}: ${twice}`);
  }
  const alt = curl(['-k', '--http1.1', '-D', '-', '-o', '/dev/null', `${tlsBase}/index.html`]).toString();
  check(new RegExp(`alt-svc: h2=":${port}"`, 'i').test(alt), `HTTP/1.1 answer without Alt-Svc:\n${alt}`);
  const h2head = curl(['-k', '--http2', '-D', '-', '-o', '/dev/null', `${tlsBase}/index.html`]).toString();
  check(!/alt-svc/i.test(h2head), 'an HTTP/2 answer carries Alt-Svc');
  console.log('ok: curl over TLS and with prior knowledge: document root, built-in script, 404, Alt-Svc on HTTP/1.1 only');
}

function nghttpCases() {
  const out = execFileSync('nghttp', ['-nv', `${tlsBase}/index.html`], { timeout: 20000 }).toString();
  check(/send PRIORITY frame/.test(out), 'nghttp sent no PRIORITY frames');
  const promised = [...out.matchAll(/recv PUSH_PROMISE frame .*\n.*\n.*promised_stream_id=(\d+)/g)].map((m) => Number(m[1]));
  check(promised.length === 2, `nghttp got ${promised.length} pushes:\n${out}`);
  for (const id of promised)
    check(new RegExp(`recv DATA frame <length=\\d+, flags=0x01, stream_id=${id}>`).test(out), `pushed stream ${id} not ended`);
  check(!/GOAWAY frame .*\n.*error_code=(?!NO_ERROR)/.test(out), 'nghttp saw an error');
  const noPush = execFileSync('nghttp', ['-nv', '--no-push', `${tlsBase}/index.html`], { timeout: 20000 }).toString();
  check(!/PUSH_PROMISE/.test(noPush), 'pushed to a client that turned push off');
  console.log(`ok: nghttp with PRIORITY frames; /app.js and /style.css pushed on streams ${promised}; none with --no-push`);
}

async function nodeCases() {
  const session = h2connect(tlsBase);
  // Many streams at once.
  const many = await Promise.all(Array.from({ length: 100 }, () => request(session, { ':path': '/file20k.bin' })));
  check(many.every((r) => r.head[':status'] === 200 && r.body.equals(files['file20k.bin'])), '100 parallel GETs');
  // A slow answer does not hold up the fast ones behind it on the same connection.
  const slow = request(session, { ':path': '/slow?ms=1500' });
  const started = Date.now();
  await request(session, { ':path': '/index.html' });
  check(Date.now() - started < 1000, 'a fast request waited for a slow one');
  check((await slow).body.toString() === 'slept 1500', 'slow answer');
  // Bodies both ways beyond the windows.
  const payload = randomBytes(3 * 1024 * 1024);
  const echo = await request(session, { ':method': 'POST', ':path': '/echo' }, payload);
  check(echo.body.equals(payload), 'a 3 MiB POST did not come back whole');
  const head = await request(session, { ':method': 'HEAD', ':path': '/big.bin' });
  check(head.head['content-length'] === String(files['big.bin'].length) && head.body.length === 0, 'HEAD');
  session.close();
  // A client with a small window gets a large file all the same.
  const small = h2connect(plainBase, { initialWindowSize: 16384 });
  const big = await request(small, { ':path': '/big.bin' });
  check(big.body.equals(files['big.bin']), '5 MiB through a 16 KiB window');
  small.close();
  // A multipart upload is stored as the file it carries.
  const boundary = 'qelboundary';
  const content = randomBytes(100000);
  const form = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="f"; filename="up.bin"\r\n` +
                'Content-Type: application/octet-stream\r\n\r\n'), content, Buffer.from(`\r\n--${boundary}--\r\n`)]);
  const up = h2connect(tlsBase);
  const answer = await request(up, { ':method': 'POST', ':path': '/upload', 'content-type': `multipart/form-data; boundary=${boundary}`,
                                     'content-length': String(form.length) }, form);
  up.close();
  check(readdirSync(uploads).includes('up.bin') && readFileSync(path.join(uploads, 'up.bin')).equals(content),
        `upload not stored (answer ${answer.head[':status']}): ${readdirSync(uploads)}`);
  console.log('ok: Node http2: 100 parallel streams, a slow answer beside fast ones, 3 MiB echo, HEAD, 5 MiB through a small window, upload');
}

// ---- Misbehaving peers -------------------------------------------------------------------------

const preface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(stream, 5);
  return Buffer.concat([head, payload]);
}
// A request block of literal fields without indexing (RFC 7541 section 6.2.2), short strings only.
function getBlock(pathName) {
  const field = (n, v) => Buffer.concat([Buffer.from([0, n.length]), Buffer.from(n), Buffer.from([v.length]), Buffer.from(v)]);
  return Buffer.concat([field(':method', 'GET'), field(':scheme', 'http'), field(':authority', 'localhost'), field(':path', pathName)]);
}
function rawConnect() {
  return new Promise((resolve, reject) => {
    const s = net.connect(plainPort, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  });
}

async function servedMeanwhile(what) {
  const s = h2connect(plainBase);
  const r = await withTimeout(request(s, { ':path': '/file20k.bin' }), 5000, `a client beside ${what}`);
  s.close();
  check(r.body.equals(files['file20k.bin']), `a client beside ${what} got the wrong body`);
}

async function misbehavingPeers() {
  // Stops reading after asking for 5 MiB on ten streams with a huge window.
  const stuck = await rawConnect();
  const window = Buffer.alloc(6);
  window.writeUInt16BE(4, 0);
  window.writeUInt32BE(0x7fffffff, 2);
  const update = Buffer.alloc(4);
  update.writeUInt32BE(0x7fffffff - 65535);
  stuck.write(Buffer.concat([preface, frame(4, 0, 0, window), frame(8, 0, 0, update),
                             ...Array.from({ length: 10 }, (_, i) => frame(1, 5, 2 * i + 1, getBlock('/big.bin')))]));
  stuck.pause();
  await sleep(500);
  await servedMeanwhile('a peer that stopped reading');
  // Half a frame, then nothing.
  const half = await rawConnect();
  half.write(Buffer.concat([preface, frame(4, 0, 0), frame(1, 5, 1, getBlock('/index.html')).subarray(0, 12)]));
  await servedMeanwhile('a peer that sent half a frame');
  // PINGs as fast as the socket takes them, answers never read.
  const flood = await rawConnect();
  const ping = frame(6, 0, 0, Buffer.alloc(8));
  flood.write(Buffer.concat([preface, frame(4, 0, 0)]));
  flood.pause();
  const pings = Buffer.concat(Array.from({ length: 2000 }, () => ping));
  let ended = false;
  flood.on('close', () => { ended = true; });
  for (let i = 0; i < 100 && !ended; i++) {
    if (!flood.write(pings)) await Promise.race([new Promise((r) => flood.once('drain', r)), sleep(200)]);
  }
  await servedMeanwhile('a PING flood');
  // Gone without a word: a request, then the socket reset.
  for (let i = 0; i < 20; i++) {
    const gone = await rawConnect();
    gone.write(Buffer.concat([preface, frame(4, 0, 0), frame(1, 5, 1, getBlock('/big.bin'))]));
    gone.resetAndDestroy();
  }
  await servedMeanwhile('peers that vanished');
  for (const s of [stuck, half, flood]) s.destroy();
  console.log('ok: others served beside a peer that stopped reading, half a frame, a PING flood and vanished peers');
}

// ---- Bodies held for one connection -------------------------------------------------------------

const statusKiB = (pid, field) =>
  Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]);

// One upload that never ends: 64 KiB pieces as fast as the stream takes them, up to aLimit bytes,
// until the server answers or resets the stream.
function endlessUpload(session, limit) {
  return new Promise((resolve) => {
    const req = session.request({ ':method': 'POST', ':path': '/echo' });
    const piece = Buffer.alloc(64 * 1024, 0x62);
    let sent = 0;
    let status = null;
    req.on('response', (h) => { status = h[':status']; req.resume(); });
    req.on('error', () => {});
    req.on('close', () => resolve({ sent, status, code: req.rstCode }));
    const pump = () => {
      while (!req.closed && !req.destroyed && sent < limit) {
        sent += piece.length;
        if (!req.write(piece)) return req.once('drain', pump);
      }
      if (sent >= limit) req.close(http2.constants.NGHTTP2_CANCEL);
    };
    pump();
  });
}

// Eight uploads that never end, on one connection: what the server holds of their bodies has one
// bound for the connection (streams past it are refused), so its peak resident memory grows by
// about that bound, not by eight times the bound of one body.
async function neverEndingUploads() {
  const port = await freePort();
  const child = await startServer(http2Server, ['--port', String(port)], 'listening');
  try {
    const session = h2connect(`http://127.0.0.1:${port}`);
    await request(session, { ':path': '/slow?ms=1' });
    const before = statusKiB(child.pid, 'VmHWM');
    const ends = await withTimeout(Promise.all(Array.from({ length: 8 }, () => endlessUpload(session, 48 << 20))), 120000,
                                   'eight endless uploads');
    const grown = (statusKiB(child.pid, 'VmHWM') - before) / 1024;
    const refused = ends.filter((e) => e.code === http2.constants.NGHTTP2_REFUSED_STREAM).length;
    check(ends.every((e) => e.sent < 48 << 20), `an upload was never stopped: ${JSON.stringify(ends)}`);
    check(refused > 0, `no stream was refused: ${JSON.stringify(ends)}`);
    // Eight bodies of 16 MiB each would add some 130 MiB; the 32 MiB held for the connection about
    // 40. A sanitizer's allocator keeps freed memory aside for a while: only plain builds are measured.
    if (!process.env.QEL_SANITIZE)
      check(grown < 80, `peak resident memory grew by ${grown.toFixed(1)} MiB under eight endless uploads`);
    const after = await request(session, { ':method': 'POST', ':path': '/echo' }, Buffer.from('still here'));
    check(after.body.toString() === 'still here', 'the connection serves on after its uploads were refused');
    session.close();
    console.log(`ok: eight endless uploads on one connection: ${refused} refused, peak memory up ${grown.toFixed(1)} MiB`);
  } finally {
    await stopServer(child);
  }
}

async function descriptorsComeBack(child) {
  const s0 = h2connect(plainBase);
  await request(s0, { ':path': '/index.html' });
  s0.close();
  await sleep(300);
  const before = fdCount(child.pid);
  for (let i = 0; i < 200; i++) {
    const s = h2connect(plainBase);
    await request(s, { ':path': '/index.html' });
    if (i % 2) s.destroy(); else s.close();
  }
  let after = fdCount(child.pid);
  for (let i = 0; i < 50 && after > before + 2; i++) {
    await sleep(100);
    after = fdCount(child.pid);
  }
  check(after <= before + 2, `descriptors: ${before} before 200 connections, ${after} after`);
  console.log(`ok: descriptors back after 200 connections (${before} before, ${after} after)`);
}

try {
  curlCases();
  nghttpCases();
  await nodeCases();
  await misbehavingPeers();
  await neverEndingUploads();
  await descriptorsComeBack(plain);
} finally {
  for (const child of [server, plain]) {
    const stopped = await stopServer(child);
    check(stopped.code === 0, `the server ended with ${JSON.stringify(stopped)}`);
  }
}
console.log('all HTTP/2 client checks passed');
