// socket.io-client 2.5.0 against examples/socketio_echo: the polling handshake, events with
// acknowledgements over polling and, after the upgrade, over WebSocket, pings while it stays
// connected, a polling-only client, a WebSocket-only client, sessions ending when clients
// close or stop polling, and clients sending more than the server takes losing their session.
//
// Environment: SOCKETIO_STAY_MS (default 3000) is how long each client stays connected;
// SOCKETIO_PING_INTERVAL (default 300) the ping interval the server announces, in ms.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, freePort, startServer, stopServer } from './support.mjs';

const require = createRequire(import.meta.url);
const io = require('socket.io-client');

const [echoServer] = process.argv.slice(2);
const stayMs = Number(process.env.SOCKETIO_STAY_MS ?? 3000);
const pingInterval = Number(process.env.SOCKETIO_PING_INTERVAL ?? 300);
const pingTimeout = 2000;
const texts = ['plain', 'grüße, 世界 🙂', { nested: ['a', 1, true, null], emoji: '🙂🙂' }];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lines the server prints, and a way to wait for one.
function watchOutput(child) {
  const lines = [];
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    const parts = buffer.split('\n');
    buffer = parts.pop();
    lines.push(...parts);
  });
  return async (line, what) => {
    for (let i = 0; i < 200 && !lines.includes(line); ++i) await sleep(50);
    check(lines.includes(line), `server never printed "${line}" (${what})`);
  };
}

function within(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Emits each text with an acknowledgement and checks the ack and the echo event. The client holds
// back what it emits while a probe runs and sends it over the new transport afterwards, so while
// an upgrade may be under way (mayMove) only the first event is sure to travel by `transport`.
async function emitAll(socket, transport, echoes, mayMove = false) {
  const engine = socket.io.engine;
  check(engine.transport.name === transport, `expected to emit over ${transport}, on ${engine.transport.name}`);
  const acks = texts.map((t, i) => new Promise((resolve) => socket.emit(`event-${transport}-${i}`, t, i, resolve)));
  const answers = await within(Promise.all(acks), 10000, `acks over ${transport}`);
  answers.forEach((a, i) => check(JSON.stringify(a) === JSON.stringify(texts[i]), `ack ${i}: ${JSON.stringify(a)}`));
  const counted = (e) => e.array[0].startsWith(`event-${transport}-`);
  for (let i = 0; i < 100 && echoes.filter(counted).length < texts.length; ++i) await sleep(20);
  const mine = echoes.filter(counted);
  check(mine.length === texts.length, `${mine.length} echoes came back for events over ${transport}`);
  const moved = mine.filter((e) => e.transport !== transport).length;
  check(mayMove ? mine[0].transport === transport : moved === 0,
    `${moved} of the events emitted over ${transport} reached the server another way`);
  mine.forEach((e, i) => check(JSON.stringify(e.array) === JSON.stringify([`event-${transport}-${i}`, texts[i], i]),
    `echo ${i}: ${JSON.stringify(e.array)}`));
}

function connect(url, options) {
  const socket = io(url, { forceNew: true, reconnection: false, ...options });
  const state = { echoes: [], pongs: 0, disconnects: [] };
  socket.on('echo', (array, transport) => state.echoes.push({ array, transport }));
  socket.io.on('pong', () => { state.pongs += 1; });
  socket.on('disconnect', (reason) => state.disconnects.push(reason));
  return { socket, state };
}

// Stays connected for stayMs and checks that pings were answered and nothing dropped.
async function stay(socket, state) {
  const before = state.pongs;
  await sleep(stayMs);
  const pongs = state.pongs - before;
  const expected = Math.max(1, Math.floor(stayMs / pingInterval / 2));
  check(pongs >= expected, `${pongs} pongs in ${stayMs} ms (ping interval ${pingInterval} ms)`);
  check(socket.connected && state.disconnects.length === 0, `dropped: ${state.disconnects.join(', ')}`);
  return pongs;
}

async function upgradingClient(url, waitFor) {
  const { socket, state } = connect(url, {});
  const upgraded = new Promise((resolve) => socket.io.engine.once('upgrade', resolve));
  // Events emitted as soon as the connect packet arrives still travel by polling.
  const polled = new Promise((resolve, reject) => {
    socket.once('connect', () => emitAll(socket, 'polling', state.echoes, true).then(resolve, reject));
    socket.once('connect_error', reject);
  });
  await within(polled, 15000, 'events over polling');
  await within(upgraded, 15000, 'upgrade to websocket');
  const sid = socket.io.engine.id;
  await emitAll(socket, 'websocket', state.echoes);
  const pongs = await stay(socket, state);
  await emitAll(socket, 'websocket', (state.echoes = [], state.echoes));
  socket.close();
  await waitFor(`session ended ${sid}`, 'upgraded client closed');
  console.log(`ok: upgrading client ${sid}: acks over polling and websocket, ${pongs} pongs in ${stayMs} ms`);
}

async function pollingClient(url, waitFor) {
  const { socket, state } = connect(url, { transports: ['polling'] });
  await within(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  }), 15000, 'polling connect');
  const sid = socket.io.engine.id;
  await emitAll(socket, 'polling', state.echoes);
  const pongs = await stay(socket, state);
  socket.close();
  await waitFor(`session ended ${sid}`, 'polling client closed');
  console.log(`ok: polling client ${sid}: acks, ${pongs} pongs in ${stayMs} ms over polling`);
}

// A client that opens its session straight over WebSocket, without any polling.
async function websocketClient(url, waitFor) {
  const { socket, state } = connect(url, { transports: ['websocket'] });
  await within(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  }), 15000, 'websocket connect');
  const engine = socket.io.engine;
  const sid = engine.id;
  check(/^[0-9A-F]{20}$/.test(sid), `session id ${sid}`);
  check(engine.upgrades.length === 0, `upgrades offered on websocket: ${JSON.stringify(engine.upgrades)}`);
  check(engine.pingInterval === pingInterval && engine.pingTimeout === pingTimeout,
    `ping values ${engine.pingInterval}/${engine.pingTimeout}`);
  await waitFor(`session started ${sid}`, 'websocket client connected');
  await emitAll(socket, 'websocket', state.echoes);
  const pongs = await stay(socket, state);
  socket.close();
  await waitFor(`session ended ${sid}`, 'websocket client closed');
  console.log(`ok: websocket-only client ${sid}: open packet, acks, ${pongs} pongs in ${stayMs} ms`);
}

// A client that emits a packet over the server's bound (1,000,000 bytes) loses its session: over
// WebSocket the packet is refused, over polling the whole POST (413).
async function oversizedClient(url, transport, waitFor) {
  const { socket } = connect(url, { transports: [transport] });
  await within(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  }), 15000, `${transport} connect`);
  const sid = socket.io.engine.id;
  const big = 'x'.repeat(1000000);
  const packet = `42${JSON.stringify(['big', big])}`;
  const disconnected = new Promise((resolve) => socket.once('disconnect', resolve));
  socket.emit('big', big);
  const reason = await within(disconnected, 15000, `disconnect after an oversized packet over ${transport}`);
  const error = transport === 'websocket'
    ? `Socket.IO packet too large (${packet.length} bytes, limit 1000000)`
    : `Engine.IO payload too large (${`${packet.length}:`.length + packet.length} bytes, limit 1000000)`;
  await waitFor(`session error ${sid}: ${error}`, `oversized packet over ${transport}`);
  await waitFor(`session ended ${sid}`, `session of the oversized packet over ${transport}`);
  socket.close();
  console.log(`ok: oversized packet over ${transport} ended session ${sid} (client saw "${reason}")`);
}

// A client process frozen (SIGSTOP) after its upgrade to WebSocket: no FIN, no more pings. Its
// session ends within PingInterval + PingTimeout, as on polling.
async function frozenClient(url, waitFor) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  const code = `const io = require('socket.io-client');
    const s = io(${JSON.stringify(url)}, { forceNew: true, reconnection: false });
    s.io.engine.on('upgrade', () => console.log('upgraded ' + s.io.engine.id));`;
  const child = spawn(process.execPath, ['-e', code], { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const sid = await within(new Promise((resolve) => {
      child.stdout.on('data', (d) => {
        const m = /upgraded (\S+)/.exec(String(d));
        if (m) resolve(m[1]);
      });
    }), 15000, 'the frozen client upgrading');
    child.kill('SIGSTOP');
    const frozenAt = Date.now();
    await waitFor(`session error ${sid}: ping timeout`, 'frozen client timed out');
    await waitFor(`session ended ${sid}`, 'frozen client session ended');
    const took = Date.now() - frozenAt;
    check(took < pingInterval + pingTimeout + 3000, `the frozen client's session ended after ${took} ms`);
    console.log(`ok: frozen client ${sid}: session ended ${took} ms after SIGSTOP`);
  } finally {
    child.kill('SIGKILL');
  }
}

// A client that takes a session and never polls again loses it.
async function silentClient(base, waitFor) {
  const answer = await fetch(`${base}/socket.io/?EIO=3&transport=polling&t=x`);
  const body = await answer.text();
  const sid = JSON.parse(body.slice(body.indexOf('{'), body.lastIndexOf('}') + 1)).sid;
  await waitFor(`session ended ${sid}`, 'client stopped polling');
  const late = await fetch(`${base}/socket.io/?EIO=3&transport=polling&sid=${sid}`);
  check(late.status === 500, `poll of an ended session answered ${late.status}`);
  console.log(`ok: silent client ${sid}: session ended, later poll refused`);
}

const port = await freePort();
const server = await startServer(echoServer, ['--port', String(port), '--ping-interval', String(pingInterval),
  '--ping-timeout', String(pingTimeout)], 'listening');
const waitFor = watchOutput(server);
const base = `http://127.0.0.1:${port}`;
try {
  await upgradingClient(base, waitFor);
  await pollingClient(base, waitFor);
  await websocketClient(base, waitFor);
  await oversizedClient(base, 'websocket', waitFor);
  await oversizedClient(base, 'polling', waitFor);
  await silentClient(base, waitFor);
  await frozenClient(base, waitFor);
} finally {
  const { code } = await stopServer(server);
  check(code === 0, `socketio_echo exited with ${code} on SIGTERM`);
}
console.log('all socket.io client checks passed');
