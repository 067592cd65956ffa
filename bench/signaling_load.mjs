// Signaling relay load: ROOMS rooms of two socket.io-client 2.x clients each, connected to the
// real program (headless, https on loopback). In every room the owner opens the room, the
// participant joins, and the two bounce a 100-byte signaling message back and forth through
// the server for SECONDS seconds. Prints relayed messages per second and round-trip medians.
//
// With STUCK (a third argument "stuck"), every tenth room also has a member that stops reading
// (its socket is paused) while its owner relays to it: 5 MB in 10 KB messages within the first
// half second, then one every 100 ms. The rates printed are those of the other rooms only.
//
//   node bench/signaling_load.mjs build/app/vantorel [ROOMS=100] [SECONDS=10] [stuck]
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { freePort, startServer, stopServer } from '../tests/e2e/support.mjs';
import { ack, signalingClient, upgraded } from '../tests/e2e/signaling.mjs';

const [program, roomsText = '100', secondsText = '10', stuckText = ''] = process.argv.slice(2);
const rooms = Number(roomsText);
const seconds = Number(secondsText);
const withStuck = stuckText === 'stuck';
const stuckRoom = (i) => withStuck && i % 10 === 0;
const flood = 'f'.repeat(10 * 1024);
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

const client = (userid, room) => signalingClient(port, userid, room, event);

const pairs = [];
for (let i = 0; i < rooms; ++i) {
  const room = `bench-${i}`;
  const owner = await client(`owner-${i}`, room);
  const guest = await client(`guest-${i}`, room);
  await ack(owner, 'open-room', { sessionid: room });
  await ack(guest, 'join-room', { sessionid: room });
  await Promise.all([upgraded(owner), upgraded(guest)]);
  let stuck = null;
  if (stuckRoom(i)) {
    stuck = await client(`stuck-${i}`, room);
    await ack(stuck, 'join-room', { sessionid: room });
    await upgraded(stuck);
    stuck.io.engine.transport.ws._socket.pause(); // reads nothing more: the server's writes pile up
  }
  pairs.push({ owner, guest, stuck, ownerId: `owner-${i}`, guestId: `guest-${i}`, stuckId: `stuck-${i}` });
}

let relayed = 0;
const rtts = [];
let running = true;
let flooded = 0;
for (const p of pairs.filter((x) => x.stuck)) {
  // 5 MB of relays to the stuck member in its first half second, then one every 100 ms.
  let ticks = 0;
  const timer = setInterval(() => {
    if (!running) return clearInterval(timer);
    const burst = ticks < 10 ? 50 : ticks % 10 === 0 ? 1 : 0;
    ticks += 1;
    for (let k = 0; k < burst; ++k) {
      p.owner.emit(event, { remoteUserId: p.stuckId, sender: p.ownerId, message: flood });
      flooded += flood.length;
    }
  }, 10);
}
for (const p of pairs.filter((x) => !x.stuck)) {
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
const measured = pairs.filter((x) => !x.stuck).length;
console.log(`rooms=${rooms} measured_rooms=${measured} stuck_rooms=${rooms - measured} seconds=${seconds} ` +
            `relayed_per_s=${(relayed / elapsed).toFixed(0)} per_room_per_s=${(relayed / elapsed / measured).toFixed(1)} ` +
            `rtt_p50_us=${at(0.5)} rtt_p99_us=${at(0.99)} ` +
            `flooded_mb=${(flooded / 1e6).toFixed(1)}`);
for (const p of pairs) { p.owner.close(); p.guest.close(); if (p.stuck) p.stuck.close(); }
await stopServer(server);
process.exit(0);
