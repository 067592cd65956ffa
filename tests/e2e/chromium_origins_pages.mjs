// The program's signaling and pages against other sites, in headless Chromium:
// - a page of another origin (served by a second local HTTP server) opens a WebSocket to
//   /socket.io/ and sends Engine.IO polls (GET and POST): all refused (403), while the program's
//   own page beside it still gets its session and opens a room;
// - a room id that holds markup stays text: the owner's room links show it encoded, no script
//   runs, and participants who follow either link (the "#" one and the "?roomid=" one) get the
//   same id in their field and join that room.
//
//   node chromium_origins_pages.mjs PROGRAM MAKE_CERT_SCRIPT
import { chromium } from 'playwright-core';
import http from 'node:http';
import https from 'node:https';
import { check, freePort, openLoopbackPage, startProgram, stopServer, waitFor } from './support.mjs';

const [program, makeCert] = process.argv.slice(2);
const page = '/RTCMultiConnection-VideoConferencing.html';
const markup = '<img src=x onerror=window.__pwned=1>';

const { server, port } = await startProgram(program, makeCert);
const base = `https://127.0.0.1:${port}`;

// A session id to post into, taken by a client that is no browser page (no Origin).
function openSid() {
  return new Promise((resolve, reject) => {
    https.get(`${base}/socket.io/?EIO=3&transport=polling&t=0`, { rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(/"sid":"([^"]+)"/.exec(body)[1]));
    }).on('error', reject);
  });
}

// The other site: one page that tries the program's signaling from its own origin.
const foreignPort = await freePort();
const foreign = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(`<!DOCTYPE html><html><body><script>
    window.outcome = {};
    const target = '127.0.0.1:${port}';
    const sid = new URLSearchParams(location.search).get('sid');
    const ws = new WebSocket('wss://' + target + '/socket.io/?EIO=3&transport=websocket');
    ws.onopen = () => { outcome.ws = 'open'; ws.close(); };
    ws.onclose = () => { outcome.ws = outcome.ws || 'refused'; };
    const settle = (name) => (p) => p.then(() => { outcome[name] = 'sent'; }, () => { outcome[name] = 'failed'; });
    // As socket.io-client polls: a CORS request with credentials, which carries the page's Origin.
    settle('get')(fetch('https://' + target + '/socket.io/?EIO=3&transport=polling&t=1', { credentials: 'include' }));
    settle('post')(fetch('https://' + target + '/socket.io/?EIO=3&transport=polling&sid=' + sid,
                         { method: 'POST', mode: 'no-cors', body: '1:6' }));
  </script></body></html>`);
});
await new Promise((resolve) => foreign.listen(foreignPort, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--ignore-certificate-errors',
         '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
         '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
});

const openPage = (name, url) => openLoopbackPage(browser, name, url);

// The status of each answer to /socket.io/, by method, as the browser's network stack saw it
// (the page itself cannot read answers that lack CORS permission).
async function watchSignalingStatuses(context, tab) {
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Network.enable');
  const sent = {};
  const answered = {};
  cdp.on('Network.requestWillBeSent', (e) => { sent[e.requestId] = e.request; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { answered[e.requestId] = e.statusCode; });
  return () => {
    const statuses = {};
    for (const [id, status] of Object.entries(answered))
      if (sent[id] && new URL(sent[id].url).pathname === '/socket.io/') statuses[sent[id].method] = status;
    return statuses;
  };
}

async function foreignPageIsRefused() {
  const { context, tab } = await openPage('foreign', 'about:blank');
  const statusesSeen = await watchSignalingStatuses(context, tab);
  await tab.goto(`http://127.0.0.1:${foreignPort}/attack.html?sid=${await openSid()}`);
  const outcome = await waitFor('the foreign page tried everything', () => tab.evaluate(() =>
    (outcome.ws && outcome.get && outcome.post ? outcome : null)));
  const statuses = await waitFor('both polls answered', () => {
    const seen = statusesSeen();
    return seen.GET && seen.POST ? seen : null;
  }, 10000);
  check(outcome.ws === 'refused', `a WebSocket from another origin was ${outcome.ws}`);
  check(statuses.GET === 403 && statuses.POST === 403,
        `polls from another origin were answered ${JSON.stringify(statuses)}, not 403`);
  console.log('ok: another origin: WebSocket refused, poll GET and POST answered 403');
  return context;
}

// The owner opens a room named with markup; its page keeps the id as text.
async function ownerOpensMarkupRoom() {
  const owner = await openPage('owner', base + page);
  await owner.tab.fill('#room-id', markup);
  await owner.tab.click('#open-room');
  await waitFor('owner opened the room', () => owner.tab.evaluate(() => document.querySelectorAll('#room-urls a').length === 2));
  const shown = await owner.tab.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll('#room-urls img').length,
    field: document.getElementById('room-id').value,
    links: [...document.querySelectorAll('#room-urls a')].map((a) => ({ href: a.href, text: a.textContent })),
  }));
  check(shown.pwned === undefined && shown.images === 0, 'the room id ran as markup in the owner\'s page');
  check(shown.field === markup, `the owner's field shows ${shown.field}`);
  const encoded = encodeURIComponent(markup);
  check(shown.links.every((l) => l.href === l.text), 'a room link shows other text than it leads to');
  check(shown.links[0].href === `${base}${page}#${encoded}` && shown.links[1].href === `${base}${page}?roomid=${encoded}`,
        `room links: ${JSON.stringify(shown.links)}`);
  console.log('ok: own page: session held, room opened; a room id with markup stays text, its links are encoded');
  await owner.tab.evaluate(() => {
    window.e2eJoined = [];
    connection.socket.on('user-connected', (id) => window.e2eJoined.push(id));
  });
  return { owner, links: shown.links.map((l) => l.href) };
}

async function guestFollows(owner, link) {
  const guest = await openPage('participant', link);
  const field = await guest.tab.evaluate(() => document.getElementById('room-id').value);
  check(field === markup, `the participant's field shows ${field}`);
  const id = await guest.tab.evaluate(() => connection.userid);
  await waitFor('the owner hears of the participant', () => owner.tab.evaluate((u) => window.e2eJoined.includes(u), id));
  const state = await guest.tab.evaluate(() => ({ pwned: window.__pwned, room: connection.sessionid }));
  check(state.pwned === undefined, 'the room id ran as markup in the participant\'s page');
  check(state.room === markup, `the participant joined ${state.room}`);
  console.log(`ok: participant by ${new URL(link).hash ? '"#"' : '"?roomid="'} link joins the room, its id shown as text`);
  await guest.context.close();
}

try {
  const { owner, links } = await ownerOpensMarkupRoom();
  const attacker = await foreignPageIsRefused();
  await attacker.close();
  // The owner's session is still there: participants reach it.
  for (const link of links)
    await guestFollows(owner, link);
  await owner.context.close();
} finally {
  await browser.close();
  foreign.close();
  const stopped = await stopServer(server);
  check(stopped.code === 0, `the program ended with ${JSON.stringify(stopped)}`);
}
console.log('all origin and page checks passed');
