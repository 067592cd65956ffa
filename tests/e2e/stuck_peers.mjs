// Peers that stop reading, with real clients against the real servers:
// 1. examples/echo_server --broadcast: one Node ws client sends and never reads while another
//    broadcasts 64 KiB messages. Everyone else keeps being served (a fresh client completes its
//    handshake and gets its echo), the stuck one is closed once its queue passes the bound, and
//    the server's memory grows by less than twice the bound.
// 2. The program: a room member stops reading while its owner relays 10 MB to it. Signaling goes
//    on for everyone else (a fresh client's Engine.IO handshake and a relay in another room), and
//    the room is told "user-disconnected" for the stuck member once its queue passes the bound.
//
//   node stuck_peers.mjs ECHO_SERVER PROGRAM MAKE_CERT_SCRIPT
import WebSocket from 'ws';
import { readFileSync } from 'node:fs';
import { check, freePort, startProgram, startServer, stopServer } from './support.mjs';
import { ack, signalingClient, upgraded } from './signaling.mjs';

const [echoServer, program, makeCert] = process.argv.slice(2);
const kBound = 16 * 1024 * 1024; // the library's default MaxWriteBufferSize
const event = 'qelRTCMultiConnection';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The client's TCP socket reads nothing more, whatever its library does later.
function stopReading(socket) {
  socket.pause();
  socket.resume = () => socket;
}
const rssBytes = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); }),
  ]);
}

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { rejectUnauthorized: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function echoServerCase() {
  const port = await freePort();
  const server = await startServer(echoServer, ['--port', String(port), '--broadcast'], 'listening');
  const url = `ws://127.0.0.1:${port}/`;
  const stuck = await open(url);
  // A socket that reads nothing sees no close either: the server's error line tells.
  let serverErrors = '';
  server.stderr.on('data', (d) => { serverErrors += d; });
  const stuckClosed = (async () => {
    while (!serverErrors.includes('bytes would wait to be sent')) await sleep(20);
  })();
  stopReading(stuck._socket);
  stuck.send('hello from a peer that reads no more');
  const sender = await open(url);
  let received = 0;
  sender.on('message', () => { received += 1; });
  const rssStart = rssBytes(server.pid);
  let rssMost = rssStart;
  const message = 'm'.repeat(64 * 1024);
  let sent = 0;
  let freshChecked = false;
  const deadline = Date.now() + 60000;
  let closed = false;
  stuckClosed.then(() => { closed = true; });
  while (!closed && Date.now() < deadline) {
    // Paced by the sender's own reading, as a well-behaved client is.
    if (sent - received < 16) {
      sender.send(message);
      sent += 1;
    }
    await sleep(sent % 8 === 0 ? 1 : 0);
    rssMost = Math.max(rssMost, rssBytes(server.pid));
    if (!freshChecked && sent === 200) {
      freshChecked = true;
      const started = Date.now();
      const fresh = await withTimeout(open(url), 1000, 'a fresh handshake beside the stuck peer');
      const echoed = new Promise((resolve) => fresh.once('message', resolve));
      fresh.send('fresh');
      await withTimeout(echoed, 1000, 'the fresh client\'s broadcast');
      check(Date.now() - started < 2000, 'the fresh client was held up');
      fresh.close();
    }
  }
  check(closed, `the stuck peer was never closed (${sent} broadcasts of 64 KiB)`);
  check(freshChecked, 'the fresh client was not tried');
  // A sanitizer's allocator keeps freed memory aside for a while: only plain builds are measured.
  if (!process.env.QEL_SANITIZE)
    check(rssMost - rssStart < 2 * kBound, `server memory grew by ${rssMost - rssStart} bytes`);
  await withTimeout(new Promise((resolve) => { if (received >= sent) resolve(); else sender.on('message', () => received >= sent && resolve()); }), 10000, 'the sender\'s own broadcasts');
  sender.close();
  await stopServer(server);
  console.log(`echo_server: stuck peer closed after ${sent} broadcasts; memory grew ${((rssMost - rssStart) / 1e6).toFixed(1)} MB`);
}

const sioClient = (port, userid, room) => signalingClient(port, userid, room, event);

async function programCase() {
  const { server, port } = await startProgram(program, makeCert);
  const owner = await sioClient(port, 'owner', 'room-1');
  await ack(owner, 'open-room', { sessionid: 'room-1' });
  const stuck = await sioClient(port, 'stuck', 'room-1');
  await ack(stuck, 'join-room', { sessionid: 'room-1' });
  await Promise.all([upgraded(owner), upgraded(stuck)]);
  const gone = new Promise((resolve) => owner.on('user-disconnected', (id) => id === 'stuck' && resolve()));
  stopReading(stuck.io.engine.transport.ws._socket);
  const chunk = 's'.repeat(10 * 1024);
  const relayToStuck = (count) => {
    for (let i = 0; i < count; ++i)
      owner.emit(event, { remoteUserId: 'stuck', sender: 'owner', message: chunk });
  };
  relayToStuck(500); // 5 MB of relays to a member that reads nothing
  await sleep(200);
  // Everyone else is served meanwhile: a fresh pair handshakes, opens a room and relays.
  const started = Date.now();
  const a = await withTimeout(sioClient(port, 'a', 'room-2'), 1000, 'a fresh Engine.IO handshake');
  check(Date.now() - started < 1000, 'the fresh handshake was held up');
  await withTimeout(ack(a, 'open-room', { sessionid: 'room-2' }), 1000, 'open-room');
  const b = await sioClient(port, 'b', 'room-2');
  await withTimeout(ack(b, 'join-room', { sessionid: 'room-2' }), 1000, 'join-room');
  const relayed = new Promise((resolve) => b.once(event, resolve));
  a.emit(event, { remoteUserId: 'b', sender: 'a', message: 'hi' });
  await withTimeout(relayed, 1000, 'a relay beside the stuck member');
  relayToStuck(500); // 5 MB more: past what its socket and the bound take, so it is let go now
  await withTimeout(gone, 60000, 'user-disconnected for the stuck member');
  // One more that reads nothing, with output waiting for it below the bound: SIGTERM still ends
  // the program at once.
  const late = await sioClient(port, 'late', 'room-2');
  await ack(late, 'join-room', { sessionid: 'room-2' });
  await upgraded(late);
  stopReading(late.io.engine.transport.ws._socket);
  for (let i = 0; i < 100; ++i)
    a.emit(event, { remoteUserId: 'late', sender: 'a', message: chunk });
  await sleep(500);
  const stopping = Date.now();
  const { code } = await withTimeout(stopServer(server), 5000, 'SIGTERM with a stuck peer');
  check(code === 0, `the program exited ${code}`);
  console.log(`program: signaling went on, the stuck member was let go, SIGTERM took ${Date.now() - stopping} ms`);
  for (const s of [owner, stuck, a, b, late]) s.close();
}

try {
  await echoServerCase();
  await programCase();
  console.log('stuck peers: ok');
  process.exit(0);
} catch (e) {
  console.error(e.stack || String(e));
  process.exit(1);
}
