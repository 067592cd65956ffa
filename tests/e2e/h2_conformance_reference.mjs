// Keeps the HTTP/2 conformance runner honest:
// 1. its HPACK and Huffman code against RFC 7541 Appendix C (--self-test);
// 2. every case against nghttpd (Debian's nghttp2-server), plain with the prior-knowledge
//    preface and over TLS with ALPN h2, serving a 20 KB file: all pass but the known departures
//    below, which are skipped;
// 3. against a server that checks nothing (h2/lax_server.mjs): every case that expects an
//    error, and every flow-control case, must fail there.
//
//   node h2_conformance_reference.mjs MAKE_CERT_SCRIPT
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { certificateFolder, check, freePort } from './support.mjs';
import { startLaxServer } from './h2/lax_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.join(here, 'h2_conformance.mjs');
const [makeCert] = process.argv.slice(2);

// nghttpd's departures, with the reason (see the head of h2_conformance.mjs).
const kNghttpdDepartures = [
  '5.1.1/2', // ignores HEADERS on a stream id below the highest one seen instead of PROTOCOL_ERROR
];

function findNghttpd() {
  const dirs = [...(process.env.PATH ?? '').split(':'), '/usr/sbin', '/usr/local/sbin'];
  const found = dirs.map((d) => path.join(d, 'nghttpd')).find((p) => existsSync(p));
  check(found, 'nghttpd not found: install the Debian package nghttp2-server (scripts/setup.sh)');
  return found;
}

function waitListening(port, child) {
  const deadline = Date.now() + 10000;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`nghttpd exited with ${child.exitCode}`));
      const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(); });
      s.on('error', () => {
        if (Date.now() > deadline) reject(new Error(`nghttpd is not listening on ${port}`));
        else setTimeout(attempt, 50);
      });
      return undefined;
    };
    attempt();
  });
}

async function startNghttpd(docroot, certDir, useTls) {
  const port = await freePort();
  const pem = path.join(certDir, 'qel.pem');
  const args = ['-a', '127.0.0.1', '-n', '1', '-d', docroot, String(port), ...(useTls ? [pem, pem] : ['--no-tls'])];
  const child = spawn(findNghttpd(), args, { stdio: ['ignore', 'ignore', 'inherit'] });
  process.on('exit', () => child.kill('SIGKILL'));
  await waitListening(port, child);
  return { port, child };
}

// Runs the runner; resolves to { code, lines }.
function runRunner(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [runner, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; process.stdout.write(d); });
    child.on('exit', (code) => resolve({ code, lines: out.split('\n').filter(Boolean) }));
  });
}

async function againstNghttpd(docroot, certDir, useTls) {
  const server = await startNghttpd(docroot, certDir, useTls);
  console.log(`--- nghttpd ${useTls ? 'TLS (ALPN h2)' : 'plain (prior knowledge)'} on port ${server.port}`);
  const args = ['--port', String(server.port), '--path', '/20k.bin', '--skip', kNghttpdDepartures.join(',')];
  const { code, lines } = await runRunner(useTls ? [...args, '--tls'] : args);
  server.child.kill('SIGTERM');
  check(code === 0, `the runner failed against nghttpd (${useTls ? 'TLS' : 'plain'}): ${lines.filter((l) => l.startsWith('FAIL')).join(' | ')}`);
  check(lines.filter((l) => l.startsWith('skip')).length === kNghttpdDepartures.length, 'a case was skipped beyond the known departures');
}

// Cases a server that never refuses anything and ignores flow control must fail.
function casesThatNeedChecks() {
  const listing = execFileSync(process.execPath, [runner, '--list'], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const expectation = (line) => line.slice(line.lastIndexOf('['));
  return listing.filter((l) => !l.startsWith('robust.') && /GOAWAY|RST_STREAM|connection closed|flow-control window/.test(expectation(l)))
    .map((l) => l.split(' ')[0]);
}

async function againstLaxServer() {
  const lax = await startLaxServer();
  console.log(`--- a server that checks nothing, on port ${lax.port}`);
  const { lines } = await runRunner(['--port', String(lax.port), '--path', '/20k.bin', '--timeout', '300', '--skip', 'robust.']);
  lax.close();
  const failed = new Set(lines.filter((l) => l.startsWith('FAIL')).map((l) => l.split(' ')[1]));
  const missed = casesThatNeedChecks().filter((id) => !failed.has(id));
  check(missed.length === 0, `cases that passed against a server that checks nothing: ${missed.join(', ')}`);
  check(lines.some((l) => l.startsWith('ok 8.1/2 ')), 'a plain GET did not pass against the lax server');
  console.log(`${failed.size} cases fail there, as they must`);
}

async function main() {
  const self = await runRunner(['--self-test']);
  check(self.code === 0, 'the runner\'s self-test failed');
  const certDir = certificateFolder(makeCert);
  const docroot = path.join(certDir, 'www');
  mkdirSync(docroot);
  writeFileSync(path.join(docroot, '20k.bin'), randomBytes(20 * 1024));
  await againstNghttpd(docroot, certDir, false);
  await againstNghttpd(docroot, certDir, true);
  await againstLaxServer();
  console.log('h2 conformance reference: self-test, nghttpd plain and TLS, and the lax server all as expected');
}

main().then(() => process.exit(0), (e) => {
  console.error(`FAILED: ${e.message}`);
  process.exit(1);
});
