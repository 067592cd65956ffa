// The reference signaling server for the relay bench: socket.io 2.5.1 with its defaults on an
// https server, every connection handed to rtcmulticonnection-server's room logic, as that
// package's own server.js does. No admin socket, errors to the console only (nothing written to
// disk). Prints a ready line and serves until killed.
//
//   node bench/reference_signaling_server.mjs PORT [PEM=qel.pem]
//
// PEM holds key and certificate in one file, as scripts/make-dev-certificate.sh writes it.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import socketio from 'socket.io';
import rtcMultiConnectionServer from 'rtcmulticonnection-server';

const [portText, pemPath = 'qel.pem'] = process.argv.slice(2);
const port = Number(portText);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.error('usage: node bench/reference_signaling_server.mjs PORT [PEM=qel.pem]');
  process.exit(2);
}

const pem = readFileSync(pemPath);
const config = { enableLogs: false, enableAdmin: false };
const server = https.createServer({ key: pem, cert: pem }, (request, response) => {
  response.writeHead(404);
  response.end();
});
socketio(server).on('connection', (socket) => rtcMultiConnectionServer.addSocket(socket, config));

for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
server.listen(port, '127.0.0.1', () => console.log(`reference signaling server listening on 127.0.0.1:${port}`));
