// Signaling relay load: ROOMS rooms of two socket.io-client 2.x clients each, connected to the
// real program (headless, https on loopback). In every room the owner opens the room, the
// participant joins, and the two bounce a 100-byte signaling message back and forth through
// the server for SECONDS seconds. Prints relayed messages per second and round-trip medians.
//
//   node bench/signaling_load.mjs build/app/vantorel [ROOMS=100] [SECONDS=10]
import io from 'socket.io-client';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { freePort, startServer, stopServer } from '../tests/e2e/support.mjs';

const [program, roomsText = '100', secondsText = '10'] = process.argv.slice(2);
const rooms = Number(roomsText);
const seconds = Number(secondsText);
const event = 'qelRTCMultiConnection';
const payload = 'x'.repeat(100);

const dir = mkdtempSync(path.join(os.tmpdir(), 'qel-signaling-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
execFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'scripts', 'make-dev-certificate.sh'),
             [dir], { stdio: 'ignore' });
copyFileSync(program, path.join(dir, 'vantorel'));
writeFileSync(path.join(dir, 'iceservers.json'), '[]\n');
process.chdir(dir);
const port = await freePort();
const server = await startServer(path.join(dir, 'vantorel'), ['--headless', '--port', String(port)], '#Server Started');

function client(userid, room) {
  const socket = io(`https://127.0.0.1:${port}/`, {
    forceNew: true, reconnection: false, rejectUnauthorized: false, transports: ['polling', 'websocket'],
    query: { userid, sessionid: room, msgEvent: event },
  });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}
const ack = (socket, name, arg) => new Promise((resolve) => socket.emit(name, arg, (...a) => resolve(a)));
const upgraded = (socket) => new Promise((resolve) => {
  if (socket.io.engine.transport.name === 'websocket') resolve();
  else socket.io.engine.once('upgrade', resolve);
});

const pairs = [];
for (let i = 0; i < rooms; ++i) {
  const room = `bench-${i}`;
  const owner = await client(`owner-${i}`, room);
  const guest = await client(`guest-${i}`, room);
  await ack(owner, 'open-room', { sessionid: room });
  await ack(guest, 'join-room', { sessionid: room });
  await Promise.all([upgraded(owner), upgraded(guest)]);
  pairs.push({ owner, guest, ownerId: `owner-${i}`, guestId: `guest-${i}` });
}

let relayed = 0;
const rtts = [];
let running = true;
for (const p of pairs) {
  // The guest answers every message; the owner measures each round trip and sends the next.
  p.guest.on(event, () => p.guest.emit(event, { remoteUserId: p.ownerId, sender: p.guestId, message: payload }));
  let sent = 0;
  const send = () => {
    sent = process.hrtime.bigint();
    p.owner.emit(event, { remoteUserId: p.guestId, sender: p.ownerId, message: payload });
  };
  p.owner.on(event, () => {
    relayed += 2;
    rtts.push(Number(process.hrtime.bigint() - sent) / 1000);
    if (running) send();
  });
  send();
}
const started = Date.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
running = false;
const elapsed = (Date.now() - started) / 1000;
rtts.sort((a, b) => a - b);
const at = (q) => rtts[Math.min(rtts.length - 1, Math.floor(q * rtts.length))].toFixed(0);
console.log(`rooms=${rooms} clients=${rooms * 2} seconds=${seconds} relayed_per_s=${(relayed / elapsed).toFixed(0)} ` +
            `rtt_p50_us=${at(0.5)} rtt_p99_us=${at(0.99)}`);
for (const p of pairs) { p.owner.close(); p.guest.close(); }
await stopServer(server);
process.exit(0);
