// A server that speaks just enough HTTP/2 to answer and checks nothing: it takes any 24 octets
// as the preface, advertises 2 concurrent streams without keeping to it, answers SETTINGS and
// PING, answers every complete header block with a 200 and a small body, ignores flow control
// and never raises an error. The conformance runner's error cases must all fail against it,
// which shows they can.
import net from 'node:net';
import { Flag, FrameReader, FrameType, Setting, encodeFrame, settingsPayload } from './frame.mjs';

const kPrefaceLength = 24;
const kStatus200 = Buffer.from([0x88]); // indexed field 8 of the static table, :status 200
const kBody = Buffer.from('lax server body\n');

function serve(socket) {
  const reader = new FrameReader();
  let preface = Buffer.alloc(0);
  socket.on('error', () => {});
  socket.write(encodeFrame(FrameType.SETTINGS, 0, 0, settingsPayload([[Setting.MAX_CONCURRENT_STREAMS, 2]])));
  socket.on('data', (chunk) => {
    if (preface.length < kPrefaceLength) {
      const need = kPrefaceLength - preface.length;
      preface = Buffer.concat([preface, chunk.subarray(0, need)]);
      chunk = chunk.subarray(need);
    }
    for (const frame of reader.push(chunk)) answer(socket, frame);
  });
}

function answer(socket, frame) {
  const { type, flags, streamId } = frame;
  if (type === FrameType.SETTINGS && !(flags & Flag.ACK)) {
    socket.write(encodeFrame(FrameType.SETTINGS, Flag.ACK, 0));
  } else if (type === FrameType.PING && !(flags & Flag.ACK)) {
    socket.write(encodeFrame(FrameType.PING, Flag.ACK, 0, frame.payload));
  } else if ((type === FrameType.HEADERS || type === FrameType.CONTINUATION) && (flags & Flag.END_HEADERS) && streamId % 2 === 1) {
    socket.write(Buffer.concat([
      encodeFrame(FrameType.HEADERS, Flag.END_HEADERS, streamId, kStatus200),
      encodeFrame(FrameType.DATA, Flag.END_STREAM, streamId, kBody),
    ]));
  }
}

export function startLaxServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    serve(socket);
  });
  const close = () => {
    server.close();
    sockets.forEach((s) => s.destroy());
  };
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, close }));
  });
}
