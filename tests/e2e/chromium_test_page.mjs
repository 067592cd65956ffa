// Headless Chromium on the library's test page, qelWebSockets.html, served by examples/echo_server:
// Open, Send, Status and Close over a WebSocket; over the event-stream fallback with XHR posts
// (the browser's WebSocket removed); and the same again through the EventSource polyfill that is
// served in front of the client script (the browser's EventSource removed too). Also the
// script's helpers, evaluated in the page.
import { chromium } from 'playwright-core';
import { check, freePort, startServer, stopServer } from './support.mjs';

const [echoServer] = process.argv.slice(2);

// No heartbeat: every event written on an event stream must be complete by itself.
const port = await freePort();
const server = await startServer(echoServer, ['--port', String(port), '--documents', '--event-stream'], 'listening');
const pageURL = `http://127.0.0.1:${port}/qelWebSockets.html`;

const variants = [
  { name: 'WebSocket', init: null, transport: 'websocket' },
  { name: 'event stream', init: 'delete window.WebSocket;', transport: 'sse' },
  { name: 'event stream through the polyfill', init: 'delete window.WebSocket; delete window.EventSource;',
    transport: 'sse', polyfill: true },
];

// Runs in the page: the global helpers of the client script.
async function helpersInPage() {
  const results = {};
  const random = Math.random;
  Math.random = () => 0;
  const lowest = GUID();
  Math.random = () => 0.9999999;
  const highest = GUID();
  Math.random = random;
  const ids = Array.from({ length: 50 }, () => GUID());
  results.guid = lowest === '00000000' && highest === 'ffff'.repeat(8) &&
    ids.every((id) => /^[0-9a-f]{8,32}$/.test(id)) && new Set(ids).size === ids.length;

  const plain = [qelEncodeB64(''), qelEncodeB64('Test'), qelDecodeB64('Test'), qelDecodeB64(42)];
  qelEncodeBase64 = true;
  const encoded = [qelEncodeB64(''), qelEncodeB64('Test'), qelEncodeB64('h\u00e9llo \u20ac')];
  qelEncodeBase64 = false;
  results.base64 = JSON.stringify(plain) === JSON.stringify(['', 'Test', 'Test', 42]) &&
    encoded[0] === '' && encoded[1] === 'qel@b64:VGVzdA==' && encoded[2].startsWith('qel@b64:') &&
    qelDecodeB64(encoded[1]) === 'Test' && qelDecodeB64(encoded[2]) === 'h\u00e9llo \u20ac';

  const fired = [];
  const e = new event('x');
  e.fire({}, null);
  e.subscribe((a, b) => fired.push(['first', a.v, b]));
  e.subscribe((a, b) => fired.push(['second', a.v, b]));
  e.fire({ v: 1 }, 't');
  results.event = JSON.stringify(fired) === JSON.stringify([['second', 1, 't']]);

  results.streamRead = await new Promise((resolve) => {
    qelWSStreamRead(new Blob(['0000000005hello', 'payload']), (header, rest) => {
      qelStreamToString(rest, (text) => resolve(header === 'hello' && text === 'payload'));
    });
  });
  return results;
}

// Runs in the page: two handlers for "message" in turn; only the later one hears the echo.
async function secondHandlerWins(url) {
  const heard = [];
  const socket = new qelWebSocket(url);
  socket.on('message', (e) => heard.push('first:' + e.message));
  socket.on('message', (e) => heard.push('second:' + e.message));
  await new Promise((resolve) => socket.on('open', resolve));
  socket.send('twice');
  for (let i = 0; i < 100 && heard.length === 0; ++i) await new Promise((r) => setTimeout(r, 50));
  socket.close();
  return heard;
}

async function waitForLog(page, line) {
  await page.waitForFunction(
    (l) => Array.from(document.querySelectorAll('#log li > b')).some((b) => b.textContent === l), line,
    { timeout: 15000 });
}

async function statusLine(page) {
  return page.$eval('#status', (s) => ({ text: s.textContent, className: s.className }));
}

async function runVariant(browser, v) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  const posts = [];
  let websockets = 0;
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/qel/xhr/')) posts.push(r.postData()); });
  page.on('websocket', () => { ++websockets; });
  if (v.init) await page.addInitScript(v.init);
  try {
    await page.goto(pageURL);
    check(await page.title() === 'qelWebSockets', `${v.name}: title ${await page.title()}`);
    check(await page.$eval('meta[name=viewport]', (m) => m.content) === 'width=320, initial-scale=1.0',
      `${v.name}: viewport`);
    check(await page.$eval('h1', (h) => h.textContent) === 'qelWebSockets', `${v.name}: heading`);
    if (v.polyfill) {
      check(await page.evaluate(() => window.EventSource === window.EventSourcePolyfill),
        `${v.name}: EventSource is not the served polyfill`);
    }

    await page.click('#open');
    await waitForLog(page, '#connected');
    const open = await statusLine(page);
    check(open.text === 'Socket Open' && open.className === 'online', `${v.name}: status ${JSON.stringify(open)}`);
    if (v.transport === 'sse') {
      // Send posts only once the server has named the stream in its first event.
      await page.waitForFunction(() => socket.id !== '', null, { timeout: 15000 });
    }
    await page.click('#send');
    await waitForLog(page, '#received:Test');
    await page.click('#status-query');
    await waitForLog(page, '#status:open');
    await page.click('#close');
    await waitForLog(page, '#disconnected:true');
    const closed = await statusLine(page);
    check(closed.text === 'Socket Closed' && closed.className === 'offline',
      `${v.name}: status ${JSON.stringify(closed)}`);
    const top = await page.$eval('#log li > b', (b) => b.textContent);
    check(top === '#disconnected:true', `${v.name}: the newest log line is not on top: ${top}`);
    await page.click('#status-query');
    await waitForLog(page, '#status:closed');

    if (v.transport === 'websocket') {
      check(websockets >= 1 && posts.length === 0, `${v.name}: ${websockets} WebSockets, ${posts.length} posts`);
      const helpers = await page.evaluate(helpersInPage);
      check(Object.values(helpers).every(Boolean), `${v.name}: helpers ${JSON.stringify(helpers)}`);
      const heard = await page.evaluate(secondHandlerWins, `ws://127.0.0.1:${port}`);
      check(JSON.stringify(heard) === JSON.stringify(['second:twice']), `${v.name}: handlers heard ${heard}`);
    } else {
      check(websockets === 0 && posts.includes('Test'), `${v.name}: ${websockets} WebSockets, posts ${posts}`);
      const refused = await page.evaluate(() => {
        const s = new qelWebSocket({ host: 'ws://127.0.0.1:1', transport: ['websocket'] });
        return typeof s.open === 'undefined' && typeof s.send === 'undefined' && typeof s.close === 'undefined';
      });
      check(refused && JSON.stringify(dialogs) === JSON.stringify(['WebSockets not supported by your Browser.']),
        `${v.name}: no transport: ${refused}, dialogs ${dialogs}`);
    }
    check(errors.length === 0, `${v.name}: page errors ${errors}`);
    const lines = await page.$$eval('#log li > b', (bs) => bs.map((b) => b.textContent).reverse());
    if (v.transport === 'sse') {
      // The identifier opens the stream twice: the first names it, the second is its first message.
      const id = await page.evaluate(() => socket.id);
      check(/^[0-9A-F]{32}$/.test(id) && lines.indexOf(`#received:${id}`) === 1 &&
        lines.indexOf('#received:Test') === 2, `${v.name}: log ${JSON.stringify(lines)}`);
    }
    console.log(`ok: ${v.name}: open, send, status and close from the test page; log ${JSON.stringify(lines)}`);
  } finally {
    await context.close();
  }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  for (const v of variants) await runVariant(browser, v);
} finally {
  await browser.close();
  await stopServer(server);
}
console.log('all test page checks passed');
