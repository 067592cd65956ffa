// Which pages may use the program's signaling, asked over raw TLS sockets and Node's HTTP/2
// client: WebSocket upgrades (RFC 6455 and Hixie-76) and Engine.IO polls (GET and POST) that
// carry an Origin other than the program's own addresses or the --allow-origin list are answered
// 403; those without an Origin (clients that are no browser page) and those from an allowed
// origin are served.
//
//   node origins.mjs PROGRAM MAKE_CERT_SCRIPT
import http2 from 'node:http2';
import tls from 'node:tls';
import { check, startProgram, stopServer } from './support.mjs';

const [program, makeCert] = process.argv.slice(2);
const { server, port } = await startProgram(program, makeCert, [
  '--http2', '--allow-origin', 'https://app.example.test,https://*.trusted.test', '--allow-origin=http://localhost:3000']);

// Sends one request on its own TLS connection (no ALPN: HTTP/1.1) and gives its status and body.
function exchange(request) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, servername: 'localhost' });
    let wire = Buffer.alloc(0);
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no answer to ${request.split('\r\n')[0]}`)); }, 10000);
    const done = () => {
      clearTimeout(timer);
      socket.destroy();
      const text = wire.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      resolve({ status: Number(text.slice(9, 12)), head: text.slice(0, end), body: end < 0 ? '' : text.slice(end + 4) });
    };
    socket.on('secureConnect', () => socket.write(request));
    socket.on('data', (d) => {
      wire = Buffer.concat([wire, d]);
      // A 101 keeps the connection open: its head is the whole answer here.
      if (wire.toString('latin1').startsWith('HTTP/1.1 101') && wire.includes('\r\n\r\n')) done();
    });
    socket.on('end', done);
    socket.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

const originLine = (origin) => (origin === undefined ? '' : `Origin: ${origin}\r\n`);
const host = `Host: 127.0.0.1:${port}\r\n`;

const requests = {
  upgrade: (origin) => `GET /socket.io/?EIO=3&transport=websocket HTTP/1.1\r\n${host}Upgrade: websocket\r\n` +
    `Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n` +
    `${originLine(origin)}\r\n`,
  hixie76: (origin) => `GET /socket.io/ HTTP/1.1\r\n${host}Upgrade: WebSocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n` +
    `${originLine(origin)}\r\n^n:ds[4U`,
  poll: (origin) => `GET /socket.io/?EIO=3&transport=polling&t=1 HTTP/1.1\r\n${host}Connection: close\r\n` +
    `${originLine(origin)}\r\n`,
  post: (origin, sid) => `POST /socket.io/?EIO=3&transport=polling&sid=${sid} HTTP/1.1\r\n${host}` +
    `Connection: close\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: 3\r\n${originLine(origin)}\r\n1:6`,
};

// A session to post into, opened by a client without an Origin.
async function newSid() {
  const { status, body } = await exchange(requests.poll(undefined));
  check(status === 200, `handshake poll answered ${status}`);
  return /"sid":"([^"]+)"/.exec(body)[1];
}

// Origins and whether the program serves them (it listens on 127.0.0.1:port).
const origins = [
  [undefined, true],
  [`https://127.0.0.1:${port}`, true],
  [`https://localhost:${port}`, true],
  [`https://LOCALHOST:${port}`, true],
  [`https://[::1]:${port}`, true],
  ['https://app.example.test', true],
  ['https://meet.trusted.test', true],
  ['http://localhost:3000', true],
  ['https://evil.example', false],
  [`https://127.0.0.1:${port + 1}`, false],
  [`http://127.0.0.1:${port}`, false],
  [`https://127.0.0.1:${port}.evil.example`, false],
  ['https://app.example.test.evil.example', false],
  ['null', false],
];

let failures = 0;
function expect(what, got, want) {
  if (got === want) {
    console.log(`ok: ${what} -> ${got}`);
  } else {
    failures++;
    console.log(`FAIL: ${what} -> ${got}, expected ${want}`);
  }
}

async function http1Cases() {
  for (const [origin, allowed] of origins) {
    const label = origin === undefined ? 'no Origin' : `Origin ${origin}`;
    expect(`upgrade, ${label}`, (await exchange(requests.upgrade(origin))).status, allowed ? 101 : 403);
    expect(`poll GET, ${label}`, (await exchange(requests.poll(origin))).status, allowed ? 200 : 403);
    const posted = await exchange(requests.post(origin, await newSid()));
    expect(`poll POST, ${label}`, `${posted.status} ${posted.status === 200 ? posted.body : ''}`.trim(),
           allowed ? '200 ok' : '403');
  }
  expect('Hixie-76 upgrade, Origin https://evil.example',
         (await exchange(requests.hixie76('https://evil.example'))).status, 403);
  expect(`Hixie-76 upgrade, Origin https://127.0.0.1:${port}`,
         (await exchange(requests.hixie76(`https://127.0.0.1:${port}`))).status, 101);
}

// Engine.IO polls over HTTP/2, where the field is named "origin".
async function http2Cases() {
  const session = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false });
  session.on('error', () => {});
  const get = (origin) => new Promise((resolve, reject) => {
    const headers = { ':path': '/socket.io/?EIO=3&transport=polling&t=2' };
    if (origin !== undefined) headers.origin = origin;
    const req = session.request(headers);
    req.on('response', (h) => { resolve(h[':status']); req.close(); });
    req.on('error', reject);
    req.end();
  });
  try {
    for (const [origin, allowed] of [[undefined, true], [`https://127.0.0.1:${port}`, true],
                                     ['https://app.example.test', true], ['https://evil.example', false]])
      expect(`HTTP/2 poll GET, ${origin === undefined ? 'no origin' : `origin ${origin}`}`, await get(origin),
             allowed ? 200 : 403);
  } finally {
    session.close();
  }
}

try {
  await http1Cases();
  await http2Cases();
} finally {
  const stopped = await stopServer(server);
  check(stopped.code === 0, `the program ended with ${JSON.stringify(stopped)}`);
}
check(failures === 0, `${failures} origin checks failed`);
console.log('all origin checks passed');
