// Shared pieces of the end-to-end tests: free ports, a development certificate and spawned servers.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A temporary folder holding qel.pem made by the project's own script; removed at exit.
export function certificateFolder(makeCertScript) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qel-e2e-'));
  execFileSync(makeCertScript, [dir], { stdio: 'ignore' });
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The program, headless on a free port, run from a temporary folder holding its certificate and
// an empty ICE-server list (it reads qel.pem from its working folder and iceservers.json from
// beside itself). Resolves to { server, port }.
export async function startProgram(program, makeCertScript, args = []) {
  const dir = certificateFolder(makeCertScript);
  copyFileSync(program, path.join(dir, 'vantorel'));
  writeFileSync(path.join(dir, 'iceservers.json'), '[]\n');
  process.chdir(dir);
  const port = await freePort();
  const server = await startServer(path.join(dir, 'vantorel'), ['--headless', '--port', String(port), ...args],
                                   '#Server Started');
  return { server, port };
}

// Starts a server program and resolves once it prints a line containing `ready`.
export function startServer(program, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${out}`)), 10000);
    const onData = (d) => {
      out += d;
      if (out.includes(ready)) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => { out += d; });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${program} exited ${code}: ${out}`)); });
    process.on('exit', () => child.kill('SIGKILL'));
  });
}

export function stopServer(child) {
  return new Promise((resolve) => {
    child.removeAllListeners('exit');
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.kill('SIGTERM');
  });
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Resolves with probe()'s first true value, asking every half second; fails after ms.
export async function waitFor(what, probe, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    check(Date.now() < until, `timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// A page of the program in a fresh browser context with camera and microphone allowed, where
// nothing but the servers on 127.0.0.1 may be asked for; its errors and dialogs are logged.
export async function openLoopbackPage(browser, name, url) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, permissions: ['camera', 'microphone'] });
  await context.route('**/*', (route) => {
    const { hostname } = new URL(route.request().url());
    return hostname === '127.0.0.1' ? route.continue() : route.abort();
  });
  const tab = await context.newPage();
  tab.on('pageerror', (e) => console.log(`${name} page error: ${e.message}`));
  tab.on('dialog', (d) => { console.log(`${name} dialog: ${d.message()}`); d.dismiss(); });
  await tab.goto(url);
  return { context, tab };
}

// The next message a Node ws client gets; fails when the socket closes first.
export function nextMessage(ws) {
  return new Promise((resolve, reject) => {
    const onClose = (code, reason) => reject(new Error(`closed with ${code} ${reason} while waiting for an echo`));
    ws.once('close', onClose);
    ws.once('message', (data, isBinary) => {
      ws.off('close', onClose);
      resolve({ data, isBinary });
    });
  });
}

// Sends one message with a Node ws client, optionally split into three frames, and checks the echo.
export async function roundTrip(ws, payload, binary, fragmented) {
  const answer = nextMessage(ws);
  if (fragmented && payload.length >= 3) {
    const third = Math.floor(payload.length / 3);
    const parts = [payload.subarray(0, third), payload.subarray(third, 2 * third), payload.subarray(2 * third)];
    parts.forEach((p, i) => ws.send(p, { binary, fin: i === parts.length - 1 }));
  } else {
    ws.send(payload, { binary });
  }
  const { data, isBinary } = await answer;
  check(isBinary === binary, `echo of ${payload.length} bytes came back as ${isBinary ? 'binary' : 'text'}`);
  check(Buffer.compare(Buffer.from(data), payload) === 0, `echo of ${payload.length} bytes differs`);
}
