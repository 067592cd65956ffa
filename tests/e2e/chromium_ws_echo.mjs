// Headless Chromium's WebSocket against examples/echo_server over ws:// and wss://, and with
// permessage-deflate, which Chromium always offers.
import { chromium } from 'playwright-core';
import path from 'node:path';
import { certificateFolder, check, freePort, startServer, stopServer } from './support.mjs';

const [echoServer, makeCert] = process.argv.slice(2);

// Runs in the page: echoes text and binary messages of several sizes, then closes. The 16 MiB
// ones take Chromium seconds each: runs that leave them out keep to 1 MiB.
async function echoInPage({ url, largest }) {
  const sizes = [0, 1, 125, 126, 65536, 70000, 1 << 20, 16 << 20].filter((size) => size <= largest);
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('open failed')); });
  const next = () => new Promise((resolve, reject) => {
    ws.onmessage = (e) => resolve(e.data);
    ws.onclose = (e) => reject(new Error(`closed ${e.code}`));
  });
  // Printable characters in a scattered order that repeats every 95, and bytes counting up.
  const cycle = Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + ((i * 7919) % 95))).join('');
  const countingBytes = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; ++i)
      bytes[i] = i & 0xff;
    return bytes;
  };
  const sameBytes = (a, b) => {
    if (a.length !== b.length)
      return false;
    for (let i = 0; i < a.length; ++i)
      if (a[i] !== b[i])
        return false;
    return true;
  };
  const results = [];
  for (const size of sizes) {
    const text = 'a'.repeat(size);
    ws.send(text);
    const t = await next();
    results.push(typeof t === 'string' && t === text);
    const varied = cycle.repeat(Math.ceil(size / 95)).slice(0, size);
    for (let n = 0; n < 2; ++n) {
      ws.send(varied);
      results.push((await next()) === varied);
    }
    const bytes = countingBytes(size);
    ws.send(bytes);
    results.push(sameBytes(new Uint8Array(await next()), bytes));
  }
  const closed = new Promise((resolve) => { ws.onclose = (e) => resolve({ code: e.code, clean: e.wasClean }); });
  const extensions = ws.extensions;
  ws.close(1000);
  return { results, extensions, close: await closed };
}

const certDir = certificateFolder(makeCert);
const pem = path.join(certDir, 'qel.pem');
const plainPort = await freePort();
const tlsPort = await freePort();
const plain = await startServer(echoServer, ['--port', String(plainPort)], 'listening');
const secure = await startServer(echoServer, ['--port', String(tlsPort), '--cert', pem, '--key', pem], 'listening');
const deflatePort = await freePort();
const deflate = await startServer(echoServer, ['--port', String(deflatePort), '--deflate'], 'listening');
const deflateTlsPort = await freePort();
const deflateTls = await startServer(echoServer,
  ['--port', String(deflateTlsPort), '--cert', pem, '--key', pem, '--deflate'], 'listening');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--ignore-certificate-errors'],
});
try {
  const page = await browser.newPage();
  const runs = [
    { url: `ws://127.0.0.1:${plainPort}/`, extensions: '', largest: 16 << 20 },
    { url: `wss://127.0.0.1:${tlsPort}/`, extensions: '', largest: 1 << 20 },
    { url: `ws://127.0.0.1:${deflatePort}/`, extensions: 'permessage-deflate;client_max_window_bits=15', largest: 1 << 20 },
    { url: `wss://127.0.0.1:${deflateTlsPort}/`, extensions: 'permessage-deflate;client_max_window_bits=15',
      largest: 16 << 20 },
  ];
  for (const { url, extensions: expected, largest } of runs) {
    const { results, extensions, close } = await page.evaluate(echoInPage, { url, largest });
    check(results.every(Boolean), `${url}: echoes differ: ${JSON.stringify(results)}`);
    check(extensions === expected, `${url}: extensions "${extensions}", expected "${expected}"`);
    check(close.code === 1000 && close.clean, `${url}: close ${JSON.stringify(close)}`);
    console.log(`ok: Chromium ${url}: ${results.length} echoes, extensions "${extensions}", clean close`);
  }
} finally {
  await browser.close();
  for (const s of [plain, secure, deflate, deflateTls])
    await stopServer(s);
}
console.log('all Chromium echo checks passed');
