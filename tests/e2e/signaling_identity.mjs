// Hostile signaling clients against the program, with socket.io-client 2.x as the pages use it:
// a second client claiming a live user id is told it is taken and gets none of that user's
// messages; a room named after a user does not divert the user's messages; a relay carries its
// sender's own id whatever the packet claims; a client that shares no room with a user cannot
// reach it.
//
//   node signaling_identity.mjs PROGRAM MAKE_CERT_SCRIPT
import { check, startProgram, stopServer } from './support.mjs';
import { ack, signalingClient } from './signaling.mjs';

const [program, makeCert] = process.argv.slice(2);
const event = 'qelRTCMultiConnection';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every relayed message a client receives.
function inbox(socket) {
  const got = [];
  socket.on(event, (m) => got.push(m));
  return got;
}

async function eventually(condition, what) {
  for (let i = 0; i < 100 && !condition(); ++i) await sleep(50);
  check(condition(), what);
}

const { server, port } = await startProgram(program, makeCert);
const client = (userid, room) => signalingClient(port, userid, room, event);
const sockets = [];
try {
  const a = await client('user-a', 'room-1');
  const b = await client('user-b', 'room-1');
  sockets.push(a, b);
  check((await ack(a, 'open-room', { sessionid: 'room-1' }))[0] === true, 'user-a opens room-1');
  check((await ack(b, 'join-room', { sessionid: 'room-1' }))[0] === true, 'user-b joins room-1');
  const toA = inbox(a);
  const toB = inbox(b);

  // 1. A second client with user-a's id.
  const taken = [];
  const thief = await client('user-a', 'room-1');
  sockets.push(thief);
  thief.on('userid-already-taken', (old, fresh) => taken.push([old, fresh]));
  const toThief = inbox(thief);
  await eventually(() => taken.length === 1, 'the second user-a was not told its id is taken');
  check(taken[0][0] === 'user-a' && taken[0][1] && taken[0][1] !== 'user-a', `told ${JSON.stringify(taken[0])}`);
  thief.emit('join-room', { sessionid: 'room-1' });
  b.emit(event, { remoteUserId: 'user-a', sender: 'user-b', message: 'for a' });
  await eventually(() => toA.length === 1, 'user-a lost its message');
  check(toA[0].message === 'for a' && toA[0].sender === 'user-b', `user-a got ${JSON.stringify(toA[0])}`);

  // 2. A room named after user-b, opened by someone who is also in room-1.
  const mallory = await client('mallory', 'room-1');
  sockets.push(mallory);
  check((await ack(mallory, 'open-room', { sessionid: 'user-b' }))[0] === true, 'mallory opens room "user-b"');
  check((await ack(mallory, 'join-room', { sessionid: 'room-1' }))[0] === true, 'mallory joins room-1');
  const toMallory = inbox(mallory);
  a.emit(event, { remoteUserId: 'user-b', sender: 'user-a', message: 'for b' });
  await eventually(() => toB.length === 1, 'user-b lost its message');

  // 3. A forged sender: user-b sees mallory's own id.
  mallory.emit(event, { remoteUserId: 'user-b', sender: 'user-a', message: 'forged' });
  await eventually(() => toB.length === 2, 'mallory\'s message to a room-mate was not relayed');
  check(toB[1].sender === 'mallory', `the forged message reached user-b as from ${toB[1].sender}`);

  // 4. Someone who shares no room with user-b.
  const stranger = await client('stranger', 'elsewhere');
  sockets.push(stranger);
  stranger.emit(event, { remoteUserId: 'user-b', sender: 'stranger', message: 'hello' });
  stranger.emit(event, { remoteUserId: 'room-1', sender: 'stranger', message: { newParticipationRequest: true } });
  await sleep(500);
  check(toB.length === 2 && toA.length === 1, `outside messages got in: ${JSON.stringify([...toA, ...toB])}`);
  check(toThief.length === 0 && toMallory.length === 0,
        `diverted: ${JSON.stringify({ thief: toThief, mallory: toMallory })}`);
  console.log('signaling identity: ok');
} finally {
  for (const s of sockets) s.close();
  const { code } = await stopServer(server);
  check(code === 0, `the program exited ${code}`);
}
