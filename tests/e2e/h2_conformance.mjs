// HTTP/2 conformance runner: raw frames against a server, one fresh connection per case, cases
// modelled on the usual RFC 7540 / RFC 7541 conformance sections plus flood cases ("robust.").
//
//   node h2_conformance.mjs --host 127.0.0.1 --port N [--tls] [--path /existing/file]
//        [--skip id,id] [--only id,id] [--timeout ms] [--list] [--self-test]
//
// Prints "ok|FAIL|skip <id> <title> [note]" per case and exits 1 on any FAIL. A case passes
// with the alternatives the usual conformance checks accept (a connection error may also end
// in a plain close; a stream error may also be raised as a connection error). In --skip and
// --only, an entry ending in "/" or "." names every case under it ("hpack/", "robust.").
// --path names a file the server serves with a body; cases that need a response body are
// skipped without it. --timeout (default 2000 ms) bounds every wait; flood cases have five times
// that in all.
//
// Against nghttpd 1.52 (Debian's nghttp2-server, the reference peer; e2e.H2ConformanceReference
// runs it plain and over TLS with a 20 KB file as --path), 119 of 120 cases pass. nghttpd raises
// every connection error as a GOAWAY with a debug text (an invalid preface alone ends in a bare
// close), and also takes most stream errors to the connection: DATA or HEADERS on a half-closed
// or closed stream (5.1/5-13, 6.1/2) give GOAWAY STREAM_CLOSED, a CONTINUATION there GOAWAY
// PROTOCOL_ERROR, an oversized DATA or short PRIORITY GOAWAY FRAME_SIZE_ERROR; malformed requests
// (8.1, 8.1.2.x) and a stream window past 2^31-1 get RST_STREAM. Departures:
// - 5.1.1/2 fails: HEADERS on stream 3 after stream 5 is ignored (no answer, the connection goes
//   on) instead of a PROTOCOL_ERROR, nghttp2 treating any stream below the highest seen as one
//   it may have closed. Skipped in the reference run.
// - 8.1/4 fails without --path: a HEAD for a missing file gets the 404 page's 148 octets as body.
// Floods: plain, nghttpd keeps serving through rapid reset and the PING, SETTINGS, empty DATA
// and PRIORITY floods (the kernel's socket buffers take its unread answers) and keeps RSS flat
// (bench/h2load.sh); over TLS it closes the PING and SETTINGS floods ("Flooding was detected")
// once its unsent answers pile up, after 128-192 KiB of them. The CONTINUATION flood ends in GOAWAY COMPRESSION_ERROR (or a
// close) after about 150 KiB, when the header list passes nghttpd's limit.
import { parseArgs } from 'node:util';
import { connectionCases } from './h2/cases_connection.mjs';
import { frameCases } from './h2/cases_frames.mjs';
import { httpCases } from './h2/cases_http.mjs';
import { hpackCases } from './h2/cases_hpack.mjs';
import { robustCases } from './h2/cases_robust.mjs';
import { makeContext } from './h2/case_kit.mjs';
import { CaseFailure } from './h2/expect.mjs';
import { SetupError } from './h2/connection.mjs';
import { selfTest } from './h2/self_test.mjs';

const kAllCases = [...connectionCases, ...frameCases, ...httpCases, ...hpackCases, ...robustCases];

function options() {
  const { values } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string' },
      tls: { type: 'boolean', default: false },
      path: { type: 'string' },
      skip: { type: 'string', default: '' },
      only: { type: 'string', default: '' },
      timeout: { type: 'string', default: '2000' },
      list: { type: 'boolean', default: false },
      'self-test': { type: 'boolean', default: false },
    },
  });
  return values;
}

// No case runs longer than this, whatever the server does (floods wait five time-outs at most,
// twice).
const kCaseBound = (settings) => 12 * settings.timeoutMs + 5000;

const entries = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);
const matches = (id, entry) => id === entry || ((entry.endsWith('/') || entry.endsWith('.')) && id.startsWith(entry));

async function runCase(testCase, settings) {
  if (testCase.needsBody && !settings.hasPath) return { verdict: 'skip', note: 'needs --path to a file with a body' };
  const ctx = makeContext(settings);
  let timer;
  try {
    const watchdog = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new CaseFailure(`the case did not finish in ${kCaseBound(settings)} ms`)), kCaseBound(settings));
    });
    const result = await Promise.race([testCase.run(ctx), watchdog]);
    if (result?.skip) return { verdict: 'skip', note: result.skip };
    return { verdict: 'ok', note: result };
  } catch (e) {
    if (e instanceof CaseFailure) return { verdict: 'FAIL', note: `expected ${testCase.expect}; got ${e.message}` };
    if (e instanceof SetupError) return { verdict: 'FAIL', note: `setup: ${e.message}` };
    return { verdict: 'FAIL', note: `runner error: ${e.stack}` };
  } finally {
    clearTimeout(timer);
    ctx.closeAll();
  }
}

async function main() {
  const opts = options();
  if (opts['self-test']) {
    const failures = selfTest();
    failures.forEach((f) => console.log(`FAIL self-test ${f}`));
    console.log(failures.length ? 'self-test failed' : 'ok self-test RFC 7541 Appendix C and Huffman refusals');
    process.exit(failures.length ? 1 : 0);
  }
  const skip = entries(opts.skip);
  const only = entries(opts.only);
  const chosen = kAllCases.filter((c) => !only.length || only.some((e) => matches(c.id, e)));
  if (opts.list) {
    chosen.forEach((c) => console.log(`${c.id} ${c.title} [${c.expect}]`));
    return;
  }
  if (!opts.port) throw new Error('--port is required');
  const settings = {
    host: opts.host, port: Number(opts.port), tls: opts.tls, timeoutMs: Number(opts.timeout),
    path: opts.path ?? '/', hasPath: opts.path !== undefined,
  };
  const counts = { ok: 0, FAIL: 0, skip: 0 };
  for (const testCase of chosen) {
    const { verdict, note } = skip.some((e) => matches(testCase.id, e))
      ? { verdict: 'skip', note: 'skipped by --skip' }
      : await runCase(testCase, settings);
    counts[verdict] += 1;
    console.log(`${verdict} ${testCase.id} ${testCase.title}${note ? ` [${note}]` : ''}`);
  }
  console.log(`${counts.ok} passed, ${counts.FAIL} failed, ${counts.skip} skipped`);
  process.exitCode = counts.FAIL ? 1 : 0;
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 2;
});
