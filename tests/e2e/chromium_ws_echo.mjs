// Headless Chromium's WebSocket against examples/echo_server over ws:// and wss://.
import { chromium } from 'playwright-core';
import path from 'node:path';
import { certificateFolder, check, freePort, startServer, stopServer } from './support.mjs';

const [echoServer, makeCert] = process.argv.slice(2);

// Runs in the page: echoes text and binary messages of several sizes, then closes.
async function echoInPage(url) {
  const sizes = [0, 1, 125, 126, 65536, 1 << 20, 16 << 20];
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('open failed')); });
  const next = () => new Promise((resolve, reject) => {
    ws.onmessage = (e) => resolve(e.data);
    ws.onclose = (e) => reject(new Error(`closed ${e.code}`));
  });
  const results = [];
  for (const size of sizes) {
    const text = 'a'.repeat(size);
    ws.send(text);
    const t = await next();
    results.push(typeof t === 'string' && t === text);
    const bytes = new Uint8Array(size).map((_, i) => i & 0xff);
    ws.send(bytes);
    const b = new Uint8Array(await next());
    results.push(b.length === size && b.every((v, i) => v === (i & 0xff)));
  }
  const closed = new Promise((resolve) => { ws.onclose = (e) => resolve({ code: e.code, clean: e.wasClean }); });
  ws.close(1000);
  return { results, close: await closed };
}

const certDir = certificateFolder(makeCert);
const pem = path.join(certDir, 'qel.pem');
const plainPort = await freePort();
const tlsPort = await freePort();
const plain = await startServer(echoServer, ['--port', String(plainPort)], 'listening');
const secure = await startServer(echoServer, ['--port', String(tlsPort), '--cert', pem, '--key', pem], 'listening');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--ignore-certificate-errors'],
});
try {
  const page = await browser.newPage();
  for (const url of [`ws://127.0.0.1:${plainPort}/`, `wss://127.0.0.1:${tlsPort}/`]) {
    const { results, close } = await page.evaluate(echoInPage, url);
    check(results.every(Boolean), `${url}: echoes differ: ${JSON.stringify(results)}`);
    check(close.code === 1000 && close.clean, `${url}: close ${JSON.stringify(close)}`);
    console.log(`ok: Chromium ${url}: ${results.length} echoes, clean close`);
  }
} finally {
  await browser.close();
  await stopServer(plain);
  await stopServer(secure);
}
console.log('all Chromium echo checks passed');
