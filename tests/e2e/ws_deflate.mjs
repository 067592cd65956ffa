// Node's ws client with permessage-deflate against examples/echo_server --deflate: each of ws's
// negotiation variants, text and binary messages from 0 bytes to 1 MiB both ways, whole and
// fragmented, repeated (context takeover), and a check that the bytes on the wire shrank.
import WebSocket from 'ws';
import { randomBytes } from 'node:crypto';
import { check, freePort, roundTrip, startServer, stopServer } from './support.mjs';

const [echoServer] = process.argv.slice(2);
const sizes = [0, 1, 125, 126, 1000, 65535, 65536, 70000, 1 << 20];

// ws's offer for each option set, and the answer the server owes it.
const variants = [
  { name: 'defaults', options: true, answer: 'permessage-deflate;client_max_window_bits=15' },
  { name: 'every message compressed', options: { threshold: 0 },
    answer: 'permessage-deflate;client_max_window_bits=15' },
  { name: 'server_no_context_takeover', options: { serverNoContextTakeover: true, threshold: 0 },
    answer: 'permessage-deflate;server_no_context_takeover;client_max_window_bits=15' },
  { name: 'client_max_window_bits=10', options: { clientMaxWindowBits: 10, threshold: 0 },
    answer: 'permessage-deflate;client_max_window_bits=10' },
  { name: 'client_no_context_takeover, server_max_window_bits=9',
    options: { clientNoContextTakeover: true, serverMaxWindowBits: 9, threshold: 0 },
    answer: 'permessage-deflate;client_no_context_takeover;server_max_window_bits=9;client_max_window_bits=15' },
];

// Resolves with the socket and the server's "Sec-WebSocket-Extensions" answer.
function open(url, perMessageDeflate) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate, maxPayload: 64 << 20 });
    ws.binaryType = 'nodebuffer';
    let answer = '';
    ws.once('upgrade', (response) => { answer = response.headers['sec-websocket-extensions'] ?? ''; });
    ws.once('open', () => resolve({ ws, answer }));
    ws.once('error', reject);
  });
}


// A megabyte of one letter both ways: a few kilobytes on the wire each way.
async function wireShrinks(ws) {
  const read = ws._socket.bytesRead;
  const written = ws._socket.bytesWritten;
  await roundTrip(ws, Buffer.from('x'.repeat(1 << 20)), false, false);
  const inbound = ws._socket.bytesRead - read;
  const outbound = ws._socket.bytesWritten - written;
  check(inbound < 16384 && outbound < 16384, `1 MiB echo took ${outbound} bytes out and ${inbound} back`);
}

async function exercise(url, variant) {
  const { ws, answer } = await open(url, variant.options);
  check(answer === variant.answer, `${variant.name}: answered "${answer}"`);
  check(ws.extensions === 'permessage-deflate', `${variant.name}: ws took "${ws.extensions}"`);
  for (const fragmented of [false, true]) {
    for (const size of sizes) {
      const noise = randomBytes(size);
      const text = Buffer.from(noise.toString('base64').slice(0, size));
      await roundTrip(ws, noise, true, fragmented);
      await roundTrip(ws, text, false, fragmented);
      await roundTrip(ws, text, false, fragmented); // the same again: refers back unless told not to
    }
  }
  await wireShrinks(ws);
  const closed = new Promise((resolve) => ws.once('close', resolve));
  ws.close(1000, 'done');
  const code = await closed;
  check(code === 1000, `${variant.name}: closed with ${code}`);
  console.log(`ok: ${url} ${variant.name}: ${sizes.length * 6 + 1} echoes, clean close`);
}

// Whole messages, and fragments handed over one by one and streamed back.
const servers = [];
try {
  for (const fragments of ['buffer', 'fragmented', 'all']) {
    const port = await freePort();
    servers.push(await startServer(echoServer, ['--port', String(port), '--deflate', '--fragments', fragments],
      'listening'));
    for (const variant of variants)
      await exercise(`ws://127.0.0.1:${port}/echo`, variant);
  }
  // Without --deflate nothing is negotiated and ws sends plain frames.
  const port = await freePort();
  servers.push(await startServer(echoServer, ['--port', String(port)], 'listening'));
  const { ws, answer } = await open(`ws://127.0.0.1:${port}/echo`, true);
  check(answer === '' && ws.extensions === '', `a server without compression answered "${answer}"`);
  await roundTrip(ws, Buffer.from('plain'), false, false);
  ws.terminate();
} finally {
  for (const s of servers) {
    const { code } = await stopServer(s);
    check(code === 0, `echo_server exited with ${code} on SIGTERM`);
  }
}
console.log('all ws permessage-deflate checks passed');
