// Node's ws client against examples/echo_server over ws:// and wss://: text and binary messages
// from 0 bytes to 16 MiB, whole and fragmented, and a clean close.
import WebSocket from 'ws';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { certificateFolder, check, freePort, roundTrip, startServer, stopServer } from './support.mjs';

const [echoServer, makeCert] = process.argv.slice(2);
const sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20, 16 << 20];

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { rejectUnauthorized: false, maxPayload: 64 << 20 });
    ws.binaryType = 'nodebuffer';
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}


function closeCleanly(ws) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no closing handshake')), 5000);
    ws.once('close', (code) => { clearTimeout(timer); resolve(code); });
    ws.close(1000, 'done');
  });
}

async function exercise(url) {
  const ws = await open(url);
  for (const fragmented of [false, true]) {
    for (const size of sizes) {
      await roundTrip(ws, randomBytes(size), true, fragmented);
      await roundTrip(ws, Buffer.from('x'.repeat(size)), false, fragmented);
    }
  }
  await roundTrip(ws, Buffer.from('grüße, 世界 🙂'), false, false);
  const code = await closeCleanly(ws);
  check(code === 1000, `closed with ${code}, expected 1000`);
  console.log(`ok: ${url}: ${sizes.length * 4} echoes, whole and fragmented, clean close`);
}

const certDir = certificateFolder(makeCert);
const pem = path.join(certDir, 'qel.pem');
const plainPort = await freePort();
const tlsPort = await freePort();
const plain = await startServer(echoServer, ['--port', String(plainPort)], 'listening');
const secure = await startServer(echoServer, ['--port', String(tlsPort), '--cert', pem, '--key', pem], 'listening');
// Fragments handed to the application one by one and streamed back.
const fragmentPort = await freePort();
const fragments = await startServer(echoServer, ['--port', String(fragmentPort), '--fragments', 'fragmented'],
  'listening');
try {
  await exercise(`ws://127.0.0.1:${plainPort}/echo`);
  await exercise(`wss://127.0.0.1:${tlsPort}/echo`);
  await exercise(`ws://127.0.0.1:${fragmentPort}/echo`);
} finally {
  for (const s of [plain, secure, fragments]) {
    const { code } = await stopServer(s);
    check(code === 0, `echo_server exited with ${code} on SIGTERM`);
  }
}
console.log('all ws echo checks passed');
