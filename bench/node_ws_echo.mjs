// Peer echo server on Node's ws with its defaults (no compression; ws turns Nagle off on every
// socket): text and binary messages go back as they came, and ws answers the close handshake.
// Prints a ready line and serves until SIGINT or SIGTERM.
//
//   node bench/node_ws_echo.mjs [--host 127.0.0.1] --port P
import { WebSocketServer } from 'ws';

const usage = 'usage: node bench/node_ws_echo.mjs [--host 127.0.0.1] --port P';
let host = '127.0.0.1';
let port = 0;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--port' && i + 1 < args.length) port = Number(args[++i]);
  else if (args[i] === '--host' && i + 1 < args.length) host = args[++i];
  else {
    console.error(usage);
    process.exit(2);
  }
}
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error(usage);
  process.exit(2);
}

const server = new WebSocketServer({ host, port, backlog: 4096 }, () =>
  console.log(`node_ws_echo listening on ${host}:${port}`));
server.on('error', (error) => {
  console.error(`node_ws_echo: cannot listen on ${host}:${port}: ${error.message}`);
  process.exit(1);
});
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
  // A peer that vanishes ends its socket; nothing else to do.
  socket.on('error', () => {});
});

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
