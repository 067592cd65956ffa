// A video conference through the real program: two headless Chromium browsers with fake cameras
// open the video-conference page over https, one opens a room, the other joins, and each must
// show the other's video with frames advancing. Run inside a network namespace that has only
// the loopback interface (conference_netns.sh), with an empty ICE-server list. With a third
// argument "http2" the program also speaks HTTP/2: the pages, their script and the signaling's
// polling must then come over HTTP/2, and one conference is held.
import { chromium } from 'playwright-core';
import { check, openLoopbackPage, startProgram, stopServer, waitFor } from './support.mjs';

const [program, makeCert, mode] = process.argv.slice(2);
const http2 = mode === 'http2';
const page = '/RTCMultiConnection-VideoConferencing.html';

const { server, port } = await startProgram(program, makeCert, http2 ? ['--http2'] : []);
const base = `https://127.0.0.1:${port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--ignore-certificate-errors',
         '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
         '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
         '--autoplay-policy=no-user-gesture-required'],
});

const openPage = (name, pagePath) => openLoopbackPage(browser, name, base + pagePath);

// Videos of the page other than its own (muted) one whose frames advance.
async function remoteVideosPlaying(tab) {
  return tab.evaluate(async () => {
    const remote = [...document.querySelectorAll('#videos-container video')].filter((v) => !v.muted);
    const before = remote.map((v) => v.currentTime);
    await new Promise((r) => setTimeout(r, 1500));
    return remote.filter((v, i) => v.currentTime > before[i] && v.videoWidth > 0).length;
  });
}

// The owner opens a room on `pagePath`; the participant comes in as `how` says.
async function meet(pagePath, how) {
  const owner = await openPage('owner', pagePath);
  const room = `e2e-${how}-${Date.now()}`;
  await owner.tab.fill('#room-id', room);
  await owner.tab.click('#open-room');
  await waitFor('owner opened the room', () => owner.tab.evaluate(() => !!document.querySelector('#room-urls a')));
  await owner.tab.evaluate(() => {
    window.e2eLeft = [];
    connection.socket.on('user-disconnected', (id) => window.e2eLeft.push(id));
  });
  const guest = await openPage('participant', how === 'link' ? `${pagePath}?roomid=${room}` : pagePath);
  if (how !== 'link') {
    await guest.tab.fill('#room-id', room);
    await guest.tab.click(how === 'button' ? '#join-room' : '#open-or-join-room');
  }
  return { owner, guest };
}

const remoteCount = (tab) =>
  tab.evaluate(() => [...document.querySelectorAll('#videos-container video')].filter((v) => !v.muted).length);

// The protocols the page itself, its scripts and the signaling's requests came over.
const protocols = (tab) => tab.evaluate(() => {
  const all = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
  const of = (test) => [...new Set(all.filter((e) => test(e.name)).map((e) => e.nextHopProtocol))].join(',');
  return { page: of((n) => n.includes('.html')), scripts: of((n) => n.endsWith('.js')),
           signaling: of((n) => n.includes('/socket.io/')) };
});

try {
  for (const how of http2 ? ['button'] : ['button', 'link', 'auto']) {
    const { owner, guest } = await meet(page, how);
    if (http2) {
      const seen = await protocols(guest.tab);
      check(seen.page === 'h2' && seen.scripts === 'h2', `page and scripts not over HTTP/2: ${JSON.stringify(seen)}`);
      console.log(`ok: page and scripts over HTTP/2 (signaling polls: ${seen.signaling || 'none'})`);
    }
    await waitFor('participant shows the owner', async () => (await remoteVideosPlaying(guest.tab)) >= 1);
    await waitFor('owner shows the participant', async () => (await remoteVideosPlaying(owner.tab)) >= 1);
    console.log(`ok: conference, join by ${how}: both sides show the other with frames advancing`);
    const guestId = await guest.tab.evaluate(() => connection.userid);
    await guest.context.close();
    await waitFor('owner told user-disconnected',
                  () => owner.tab.evaluate((id) => window.e2eLeft.includes(id), guestId));
    await waitFor('remote video removed', async () => (await remoteCount(owner.tab)) === 0);
    console.log('ok: participant closed: owner told user-disconnected, remote video gone');
    await owner.context.close();
  }
  if (!http2) await oneWayPages();
} finally {
  await browser.close();
  const stopped = await stopServer(server);
  // A sanitizer's report at exit shows as another exit code.
  check(stopped.code === 0, `the program ended with ${JSON.stringify(stopped)}`);
}
console.log('all conference checks passed');

async function oneWayPages() {
  // One way: the participant receives the owner's camera and sends nothing back.
  const { owner, guest } = await meet('/RTCMultiConnection-VideoBroadcasting.html', 'button');
  await waitFor('participant shows the broadcast', async () => (await remoteVideosPlaying(guest.tab)) >= 1);
  await new Promise((r) => setTimeout(r, 2000));
  check((await remoteCount(owner.tab)) === 0, 'the broadcaster received a video');
  check((await guest.tab.evaluate(() => document.querySelectorAll('#videos-container video').length)) === 1,
        'the participant shows more than the broadcast');
  console.log('ok: broadcast page: one way, owner to participant');
  // A second viewer gets the broadcast too, and the viewers do not connect to each other.
  const room = await owner.tab.evaluate(() => connection.sessionid);
  const second = await openPage('second viewer', `/RTCMultiConnection-VideoBroadcasting.html?roomid=${room}`);
  await waitFor('second viewer shows the broadcast', async () => (await remoteVideosPlaying(second.tab)) >= 1);
  await new Promise((r) => setTimeout(r, 2000));
  for (const viewer of [guest, second]) {
    const peers = await viewer.tab.evaluate(() => connection.getAllParticipants());
    check(peers.length === 1, `a viewer is connected to ${JSON.stringify(peers)}`);
  }
  console.log('ok: broadcast page: two viewers, each connected to the owner alone');
  await second.context.close();
  await guest.context.close();
  await owner.context.close();

  // The owner shares its (fake) screen one way.
  const shared = await meet('/RTCMultiConnection-ScreenSharing.html', 'button');
  await waitFor('participant shows the shared screen', async () => (await remoteVideosPlaying(shared.guest.tab)) >= 1);
  check((await remoteCount(shared.owner.tab)) === 0, 'the screen sharer received a video');
  console.log('ok: screen-sharing page: one way, owner to participant');
  await shared.guest.context.close();
  await shared.owner.context.close();
}
