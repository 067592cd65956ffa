// Signaling relay load: ROOMS rooms of two socket.io-client 2.x clients each, connected to the
// real program (headless, https on loopback), or with --reference to socket.io 2.5.1 running
// rtcmulticonnection-server's room logic (bench/reference_signaling_server.mjs, same certificate).
// In every room the owner opens the room, the participant joins, and the two bounce a 100-byte
// signaling message back and forth through the server for SECONDS seconds. Prints relayed
// messages per second, round-trip medians and the server process's CPU time (utime + stime from
// /proc) over the relay phase alone, per relayed message, and the rooms with no round trip in
// the last second (a stall, not a slow machine, shows there).
//
// Both servers relay the same messages: { remoteUserId, sender, message } on the msgEvent named in
// the query. Ours routes by remoteUserId to a member of a room the sender is in, and writes the
// sender's own id into sender; the reference needs sender to be the sending user (it
// links sender and remoteUserId on the first message, tells both 'user-connected', and relays
// through that link), which the load does anyway. Neither needs anything else from the load.
//
// With STUCK (a third argument "stuck"), every tenth room also has a member that stops reading
// (its socket is paused) while its owner relays to it: 5 MB in 10 KB messages within the first
// half second, then one every 100 ms. The rates printed are those of the other rooms only; the
// server's CPU time then includes the flood.
//
//   node bench/signaling_load.mjs build/app/vantorel [ROOMS=100] [SECONDS=10] [stuck]
//   node bench/signaling_load.mjs --reference [ROOMS=100] [SECONDS=10] [stuck]
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { freePort, startServer, stopServer } from '../tests/e2e/support.mjs';
import { ack, signalingClient, upgraded } from '../tests/e2e/signaling.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const args = process.argv.slice(2);
const reference = args.includes('--reference');
const positional = args.filter((a) => a !== '--reference');
// With --reference a program path may still stand first; it is not run.
if (reference && positional.length > 0 && !/^\d+$/.test(positional[0])) positional.shift();
if (!reference && positional.length === 0) {
  console.error('usage: node bench/signaling_load.mjs (PROGRAM | --reference) [ROOMS=100] [SECONDS=10] [stuck]');
  process.exit(2);
}
const program = reference ? null : path.resolve(positional.shift());
const [roomsText = '100', secondsText = '10', stuckText = ''] = positional;
const rooms = Number(roomsText);
const seconds = Number(secondsText);
const withStuck = stuckText === 'stuck';
const stuckRoom = (i) => withStuck && i % 10 === 0;
const flood = 'f'.repeat(10 * 1024);
const event = 'qelRTCMultiConnection';
const payload = 'x'.repeat(100);

// A stalled server or client must not keep the bench (or the server it started) alive.
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));
setTimeout(() => {
  console.error(`signaling load did not finish within ${seconds + 120} s`);
  process.exit(1);
}, (seconds + 120) * 1000).unref();

const dir = mkdtempSync(path.join(os.tmpdir(), 'qel-signaling-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
execFileSync(path.join(here, '..', 'scripts', 'make-dev-certificate.sh'), [dir], { stdio: 'ignore' });
process.chdir(dir);
const port = await freePort();
const server = reference ? await startReference() : await startOurs();

function startOurs() {
  copyFileSync(program, path.join(dir, 'vantorel'));
  writeFileSync(path.join(dir, 'iceservers.json'), '[]\n');
  return startServer(path.join(dir, 'vantorel'), ['--headless', '--port', String(port)], '#Server Started');
}

function startReference() {
  const script = path.join(here, 'reference_signaling_server.mjs');
  return startServer(process.execPath, [script, String(port), path.join(dir, 'qel.pem')], 'listening on');
}

// CPU seconds the process has used so far, all its threads: utime + stime (fields 14 and 15 of
// /proc/PID/stat, counted after the command name, which may hold spaces).
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

const client = (userid, room) => signalingClient(port, userid, room, event);
// Both servers acknowledge open-room and join-room with [true] (or [false, reason]).
async function enter(socket, request, room) {
  const answer = await ack(socket, request, { sessionid: room });
  if (answer[0] !== true) throw new Error(`${request} ${room} was refused: ${JSON.stringify(answer)}`);
}

const pairs = [];
for (let i = 0; i < rooms; ++i) {
  const room = `bench-${i}`;
  const owner = await client(`owner-${i}`, room);
  const guest = await client(`guest-${i}`, room);
  await enter(owner, 'open-room', room);
  await enter(guest, 'join-room', room);
  await Promise.all([upgraded(owner), upgraded(guest)]);
  let stuck = null;
  if (stuckRoom(i)) {
    stuck = await client(`stuck-${i}`, room);
    await enter(stuck, 'join-room', room);
    await upgraded(stuck);
    stuck.io.engine.transport.ws._socket.pause(); // reads nothing more: the server's writes pile up
  }
  pairs.push({ owner, guest, stuck, ownerId: `owner-${i}`, guestId: `guest-${i}`, stuckId: `stuck-${i}` });
}

let relayed = 0;
const rtts = [];
let running = true;
const cpuAtStart = cpuSeconds(server.pid);
const started = Date.now();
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
    p.lastRoundTrip = Date.now();
    rtts.push(Number(process.hrtime.bigint() - sent) / 1000);
    if (running) send();
  });
  send();
}
await new Promise((r) => setTimeout(r, seconds * 1000));
running = false;
const elapsed = (Date.now() - started) / 1000;
const serverCpu = cpuSeconds(server.pid) - cpuAtStart;
const relays = relayed;
const quiet = pairs.filter((x) => !x.stuck && !(x.lastRoundTrip > Date.now() - 1000)).length;
rtts.sort((a, b) => a - b);
const at = (q) => rtts[Math.min(rtts.length - 1, Math.floor(q * rtts.length))].toFixed(0);
const measured = pairs.filter((x) => !x.stuck).length;
if (relays === 0) {
  console.error(`no message was relayed by the ${reference ? 'reference' : 'program'} in ${seconds} s`);
  process.exit(1);
}
console.log(`server=${reference ? 'reference' : 'ours'} rooms=${rooms} measured_rooms=${measured} ` +
            `stuck_rooms=${rooms - measured} seconds=${seconds} ` +
            `relayed_per_s=${(relays / elapsed).toFixed(0)} per_room_per_s=${(relays / elapsed / measured).toFixed(1)} ` +
            `rtt_p50_us=${at(0.5)} rtt_p99_us=${at(0.99)} quiet_rooms_last_s=${quiet} ` +
            `server_cpu_s=${serverCpu.toFixed(2)} server_cpu_us_per_relay=${(serverCpu * 1e6 / relays).toFixed(1)} ` +
            `flooded_mb=${(flooded / 1e6).toFixed(1)}`);
for (const p of pairs) { p.owner.close(); p.guest.close(); if (p.stuck) p.stuck.close(); }
await stopServer(server);
process.exit(0);
