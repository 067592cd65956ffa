// socket.io-client 2.x as the RTCMultiConnection pages use it against the program: a client
// that names its user and room, acknowledged requests, and the wait for its WebSocket.
import io from 'socket.io-client';

export function signalingClient(port, userid, room, event) {
  const socket = io(`https://127.0.0.1:${port}/`, {
    forceNew: true, reconnection: false, rejectUnauthorized: false, transports: ['polling', 'websocket'],
    query: { userid, sessionid: room, msgEvent: event },
  });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', reject);
  });
}

export const ack = (socket, name, arg) => new Promise((resolve) => socket.emit(name, arg, (...a) => resolve(a)));

export const upgraded = (socket) => new Promise((resolve) => {
  if (socket.io.engine.transport.name === 'websocket') resolve();
  else socket.io.engine.once('upgrade', resolve);
});
