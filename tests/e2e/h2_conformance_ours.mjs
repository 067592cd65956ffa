// The HTTP/2 conformance runner against examples/http2_server, plain with the prior-knowledge
// preface and over TLS with ALPN h2, serving a 20 KB file: every case passes but the documented
// departures below. The flood cases then run three times more; the server's memory must not
// grow with them.
//
//   node h2_conformance_ours.mjs HTTP2_SERVER MAKE_CERT_SCRIPT
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { certificateFolder, check, freePort, startServer, stopServer } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runner = path.join(here, 'h2_conformance.mjs');
const [http2Server, makeCert] = process.argv.slice(2);

// Our departures, with the reason.
const kDepartures = [
  '6.5.2/3', // SETTINGS_MAX_FRAME_SIZE out of range: GOAWAY FLOW_CONTROL_ERROR, not PROTOCOL_ERROR (kept as
  '6.5.2/4', // designed; the connection ends with GOAWAY either way and only a faulty peer sends it)
];

const docroot = mkdtempSync(path.join(os.tmpdir(), 'qel-h2-conformance-'));
process.on('exit', () => rmSync(docroot, { recursive: true, force: true }));
writeFileSync(path.join(docroot, '20k.bin'), randomBytes(20000));
const pem = path.join(certificateFolder(makeCert), 'qel.pem');
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

function runRunner(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [runner, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => resolve({ code, lines: out.split('\n').filter(Boolean) }));
  });
}

async function against(useTls) {
  const port = await freePort();
  const args = ['--port', String(port), '--root', docroot, ...(useTls ? ['--cert', pem, '--key', pem] : [])];
  const server = await startServer(http2Server, args, 'listening');
  const name = useTls ? 'TLS (ALPN h2)' : 'plain (prior knowledge)';
  try {
    const base = ['--port', String(port), '--path', '/20k.bin', ...(useTls ? ['--tls'] : [])];
    const { code, lines } = await runRunner([...base, '--skip', kDepartures.join(',')]);
    const failed = lines.filter((l) => l.startsWith('FAIL'));
    check(code === 0 && failed.length === 0, `${name}: ${failed.join('\n')}`);
    console.log(`ok: ${name}: ${lines[lines.length - 1]}`);
    const rss = [];
    for (let i = 0; i < 3; i++) {
      const flood = await runRunner([...base, '--only', 'robust.']);
      check(flood.code === 0, `${name}: flood pass ${i}: ${flood.lines.filter((l) => l.startsWith('FAIL')).join('\n')}`);
      rss.push(rssKiB(server.pid));
    }
    // A sanitizer keeps freed memory in quarantine, so only a plain build's memory tells.
    if (!process.env.QEL_SANITIZE)
      check(rss[2] - rss[0] < 16 * 1024, `${name}: memory grew with the floods: ${rss.join(', ')} KiB`);
    console.log(`ok: ${name}: flood cases three times more, RSS ${rss.join(', ')} KiB`);
  } finally {
    const stopped = await stopServer(server);
    check(stopped.code === 0, `the server ended with ${JSON.stringify(stopped)}`);
  }
}

await against(false);
await against(true);
console.log('all conformance checks passed');
