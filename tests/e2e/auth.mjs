// Real clients against examples/auth_server over TLS: JSON Web Tokens minted here with Node's
// own crypto module (HS, RS and ES) sent by curl and by Node's ws in the upgrade's headers; Basic,
// path and one-time session credentials; a whole OAuth2 authorization-code exchange with curl, with
// Basic client authentication, and PKCE challenges made by Node's crypto for a public client; and
// afterwards no credential, token or identifier in the traffic log or the server's output.
import WebSocket from 'ws';
import { execFileSync } from 'node:child_process';
import { createHash, createHmac, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { certificateFolder, check, freePort, nextMessage, startServer, stopServer } from './support.mjs';

const [authServer, makeCert] = process.argv.slice(2);
const work = mkdtempSync(path.join(os.tmpdir(), 'qel-auth-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const pem = path.join(certificateFolder(makeCert), 'qel.pem');
const file = (name, text) => { const p = path.join(work, name); writeFileSync(p, text, { mode: 0o600 }); return p; };

const secret = 'e2e shared secret ' + Date.now();
const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 });
const ec = generateKeyPairSync('ec', { namedCurve: 'P-256' });
const port = await freePort();
const base = `https://127.0.0.1:${port}`;
const redirect = 'https://client.example/cb';
const logFile = path.join(work, 'traffic.log');
const credentialsFile = path.join(work, 'client.txt');
const server = await startServer(authServer, [
  '--port', String(port), '--cert', pem, '--key', pem, '--users', file('users', 'bob=hunter2\n'),
  '--basic', '--url', '--jwt-secret-file', file('secret', secret),
  '--jwt-rsa-key', file('rsa.pem', rsa.publicKey.export({ type: 'spki', format: 'pem' })),
  '--jwt-ec-key', file('ec.pem', ec.publicKey.export({ type: 'spki', format: 'pem' })),
  '--oauth2-app', 'demo', '--oauth2-public-app', 'demo-page', '--oauth2-redirect', redirect,
  '--oauth2-credentials', credentialsFile,
  '--log', logFile], 'listening');
let output = '';
server.stdout.on('data', (d) => { output += d; });
server.stderr.on('data', (d) => { output += d; });
const secrets = ['hunter2', secret];

// ---- Tokens --------------------------------------------------------------------------------
const b64url = (b) => Buffer.from(b).toString('base64url');
const now = () => Math.floor(Date.now() / 1000);
function mint(alg, claims, header = JSON.stringify({ alg, typ: 'JWT' }), payload = JSON.stringify(claims)) {
  const input = `${b64url(header)}.${b64url(payload)}`;
  const bits = alg.slice(2);
  let signature;
  if (alg.startsWith('HS')) signature = createHmac(`sha${bits}`, secret).update(input).digest();
  else if (alg.startsWith('RS')) signature = sign(`sha${bits}`, Buffer.from(input), rsa.privateKey);
  else signature = sign(`sha${bits}`, Buffer.from(input), { key: ec.privateKey, dsaEncoding: 'ieee-p1363' });
  const token = `${input}.${b64url(signature)}`;
  secrets.push(token.split('.')[2]);
  return token;
}
const tamper = (t) => { const [h, p, s] = t.split('.'); return `${h}.${b64url(JSON.stringify({ sub: 'mallory', exp: now() + 60 }))}.${s}`; };
const good = ['HS256', 'HS384', 'HS512', 'RS256', 'RS384', 'RS512', 'ES256'].map((alg) => ({ alg, token: mint(alg, { sub: 'alice', exp: now() + 3600 }) }));
const bad = [
  { name: 'tampered', token: tamper(good[0].token) },
  { name: 'expired', token: mint('HS256', { exp: now() - 10 }) },
  // Sent within the second it names, or later: now is not before exp.
  { name: 'expiring this second', token: mint('HS256', { exp: now() }) },
  { name: 'crit naming an extension', token: mint('HS256', {}, '{"alg":"HS256","crit":["exp"],"exp":1}', JSON.stringify({ exp: now() + 60 })) },
  { name: 'exp given twice, the first live', token: mint('HS256', {}, undefined, `{"exp":${now() + 3600},"exp":${now() - 10}}`) },
  { name: 'alg given twice', token: mint('HS256', {}, '{"alg":"HS256","alg":"HS256"}', JSON.stringify({ exp: now() + 60 })) },
  { name: 'not yet valid', token: mint('RS256', { nbf: now() + 3600 }) },
  { name: 'alg none', token: `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify({ exp: now() + 60 }))}.` },
  { name: 'ES256 with the RSA algorithm name', token: (() => { const t = mint('ES256', { exp: now() + 60 }); return `${b64url('{"alg":"RS256"}')}.${t.split('.').slice(1).join('.')}`; })() },
];

function curl(args) {
  return execFileSync('curl', ['-sS', '-k', '--max-time', '10', '-D', '-', ...args], { encoding: 'utf8' });
}
const status = (answer) => Number(/^HTTP\/1\.1 (\d+)/.exec(answer)?.[1]);

function open(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { rejectUnauthorized: false, headers });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}
async function upgradeWorks(url, headers) {
  try {
    const ws = await open(url, headers);
    const echo = nextMessage(ws);
    ws.send('hello');
    check((await echo).data.toString() === 'hello', 'no echo');
    ws.close();
    return true;
  } catch (e) {
    return false;
  }
}

for (const { alg, token } of good) {
  const answer = curl(['-H', `Authorization: Bearer ${token}`, `${base}/whoami`]);
  check(status(answer) === 200 && answer.endsWith('jwt'), `${alg} over HTTP: ${answer}`);
  check(await upgradeWorks(`wss://127.0.0.1:${port}/chat`, { Authorization: `Bearer ${token}` }), `${alg} upgrade refused`);
}
console.log(`ok: ${good.length} tokens (HS, RS, ES) accepted by curl requests and ws upgrades`);
for (const { name, token } of bad) {
  const answer = curl(['-H', `Authorization: Bearer ${token}`, `${base}/whoami`]);
  check(status(answer) === 401, `${name} over HTTP: ${answer}`);
  check(!(await upgradeWorks(`wss://127.0.0.1:${port}/chat`, { Authorization: `Bearer ${token}` })), `${name} upgrade accepted`);
}
check(status(curl([`${base}/whoami`])) === 401, 'no token accepted over HTTP');
console.log(`ok: ${bad.length} bad tokens refused (401, upgrade closed)`);

// ---- Credentials on upgrades -----------------------------------------------------------------
const basic = (u, p) => ({ Authorization: `Basic ${Buffer.from(`${u}:${p}`).toString('base64')}` });
check(await upgradeWorks(`wss://127.0.0.1:${port}/chat`, basic('BOB', 'hunter2')), 'Basic refused');
check(!(await upgradeWorks(`wss://127.0.0.1:${port}/chat`, basic('bob', 'Hunter2'))), 'wrong Basic password accepted');
check(await upgradeWorks(`wss://127.0.0.1:${port}/qel/auth/url/bob/hunter2`), 'path credentials refused');
const session = curl([`${base}/qel/req/auth/session/bob/hunter2`]);
check(status(session) === 200, `session endpoint: ${session}`);
const sessionId = session.split('\r\n\r\n')[1].split('\r\n')[0];
secrets.push(sessionId);
check(/^[0-9A-F]{32}$/.test(sessionId), `session id ${sessionId}`);
check(await upgradeWorks(`wss://127.0.0.1:${port}/qel/auth/session/${sessionId}`), 'session id refused');
check(!(await upgradeWorks(`wss://127.0.0.1:${port}/qel/auth/session/${sessionId}`)), 'session id worked twice');
check(!(await upgradeWorks(`wss://127.0.0.1:${port}/chat`)), 'no credentials accepted');
console.log('ok: Basic, path and one-time session credentials on upgrades');

// ---- OAuth2 authorization code ---------------------------------------------------------------
const [clientId, clientSecret, publicClientId] = readFileSync(credentialsFile, 'utf8').trim().split('\n');
secrets.push(clientSecret);
const authorize = (redirectUri) => curl([`${base}/qel/oauth2/auth?response_type=code&client_id=${clientId}&redirect_uri=${encodeURIComponent(redirectUri)}&scope=read&state=x%20y`]);
check(status(authorize('https://evil.example/steal')) === 400, 'a foreign redirect_uri was accepted');
const page = authorize(redirect);
check(status(page) === 200 && page.includes('OAuth2 Authorization'), `sign-in page: ${page.slice(0, 200)}`);
const grantId = /name="id" value="([0-9a-f]+)"/.exec(page)[1];
const signIn = curl(['--data-urlencode', 'request_type=sign-in', '--data-urlencode', 'username=bob',
  '--data-urlencode', 'password=hunter2', '--data-urlencode', `id=${grantId}`, `${base}/qel/oauth2/auth`]);
const location = /\r\nLocation: (\S+)/i.exec(signIn)?.[1] ?? '';
check(status(signIn) === 302 && location.startsWith(`${redirect}?code=`), `sign-in: ${signIn}`);
const back = new URL(location);
check(back.searchParams.get('state') === 'x y', `state came back as ${back.searchParams.get('state')}`);
const code = back.searchParams.get('code');
secrets.push(code);
const tokenRequest = (form) => JSON.parse(curl(['--data', form, `${base}/qel/oauth2/token`]).split('\r\n\r\n')[1]);
const exchange = `grant_type=authorization_code&code=${code}&redirect_uri=${encodeURIComponent(redirect)}&client_id=${clientId}&client_secret=${clientSecret}`;
const tokens = tokenRequest(exchange);
check(tokens.token_type === 'Bearer' && tokens.expires_in <= 3600 && tokens.access_token && tokens.refresh_token, JSON.stringify(tokens));
secrets.push(tokens.access_token, tokens.refresh_token);
const whoami = curl(['-H', `Authorization: Bearer ${tokens.access_token}`, `${base}/whoami`]);
check(status(whoami) === 200 && whoami.endsWith('oauth2'), `access token: ${whoami}`);
check(await upgradeWorks(`wss://127.0.0.1:${port}/chat`, { Authorization: `Bearer ${tokens.access_token}` }), 'access token upgrade refused');
const refreshed = tokenRequest(`grant_type=refresh_token&refresh_token=${tokens.refresh_token}&scope=read&client_id=${clientId}&client_secret=${clientSecret}`);
check(refreshed.access_token && refreshed.access_token !== tokens.access_token, JSON.stringify(refreshed));
secrets.push(refreshed.access_token);
const bearer = (t) => status(curl(['-H', `Authorization: Bearer ${t}`, `${base}/whoami`]));
check(bearer(refreshed.access_token) === 200, 'refreshed token refused');
check(bearer(`${refreshed.access_token}x`) === 401, 'a made-up token passed');
// A code used twice is taken for a stolen one: refused, and the tokens it gave stop working.
check(tokenRequest(exchange).error_description === 'Invalid request', 'a code worked twice');
check(bearer(refreshed.access_token) === 401, 'the tokens of a reused code still work');
console.log('ok: OAuth2 authorization code, token, refresh and Bearer requests with curl');

// ---- OAuth2: response_type, Basic client authentication, PKCE ---------------------------------
const locationOf = (answer) => /\r\nLocation: (\S+)/i.exec(answer)?.[1] ?? '';
const authorizeWith = (query) => curl([`${base}/qel/oauth2/auth?${query}&redirect_uri=${encodeURIComponent(redirect)}&state=s1`]);
const implicit = new URL(locationOf(authorizeWith(`response_type=token&client_id=${clientId}`)));
check(implicit.origin + implicit.pathname === redirect && implicit.searchParams.get('error') === 'unsupported_response_type' &&
  implicit.searchParams.get('state') === 's1', `response_type=token: ${implicit}`);
// The sign-in page's grant, signed in: the code.
function codeFor(query) {
  const grant = /name="id" value="([0-9a-f]+)"/.exec(authorizeWith(query))?.[1];
  check(grant, `no sign-in page for ${query}`);
  const answer = curl(['--data-urlencode', 'request_type=sign-in', '--data-urlencode', 'username=bob',
    '--data-urlencode', 'password=hunter2', '--data-urlencode', `id=${grant}`, `${base}/qel/oauth2/auth`]);
  const got = new URL(locationOf(answer)).searchParams.get('code');
  secrets.push(got);
  return got;
}
const codeForm = (c) => `grant_type=authorization_code&code=${c}&redirect_uri=${encodeURIComponent(redirect)}`;
const tokenWith = (args, form) => JSON.parse(curl([...args, '--data', form, `${base}/qel/oauth2/token`]).split('\r\n\r\n')[1]);
const basicTokens = tokenWith(['-u', `${clientId}:${clientSecret}`], codeForm(codeFor(`response_type=code&client_id=${clientId}`)));
check(basicTokens.token_type === 'Bearer', `Basic client authentication: ${JSON.stringify(basicTokens)}`);
secrets.push(basicTokens.access_token, basicTokens.refresh_token);
const both = tokenWith(['-u', `${clientId}:${clientSecret}`], `${codeForm(codeFor(`response_type=code&client_id=${clientId}`))}&client_secret=${clientSecret}`);
check(both.error === 'invalid_request' && !both.access_token, `Basic and a form secret: ${JSON.stringify(both)}`);
const wrongClient = tokenWith(['-u', `${clientId}:guess`], codeForm(codeFor(`response_type=code&client_id=${clientId}`)));
check(wrongClient.error === 'invalid_request' && !JSON.stringify(wrongClient).includes(clientId) &&
  !JSON.stringify(wrongClient).includes('client.example'), `a wrong secret: ${JSON.stringify(wrongClient)}`);
// The public client: a challenge is required, S256 only, and its verifier gets the tokens.
const refusedPublic = new URL(locationOf(authorizeWith(`response_type=code&client_id=${publicClientId}`)));
check(refusedPublic.searchParams.get('error') === 'invalid_request', `public client without PKCE: ${refusedPublic}`);
const verifier = randomBytes(32).toString('base64url');
const challenge = createHash('sha256').update(verifier).digest('base64url');
secrets.push(verifier);
const plain = new URL(locationOf(authorizeWith(`response_type=code&client_id=${publicClientId}&code_challenge=${randomBytes(32).toString('base64url')}&code_challenge_method=plain`)));
check(plain.searchParams.get('error') === 'invalid_request', `PKCE plain: ${plain}`);
const pkce = `response_type=code&client_id=${publicClientId}&code_challenge=${challenge}&code_challenge_method=S256`;
const wrongVerifier = tokenWith([], `${codeForm(codeFor(pkce))}&client_id=${publicClientId}&code_verifier=${randomBytes(32).toString('base64url')}`);
check(wrongVerifier.error === 'invalid_grant', `another verifier: ${JSON.stringify(wrongVerifier)}`);
const publicTokens = tokenWith([], `${codeForm(codeFor(pkce))}&client_id=${publicClientId}&code_verifier=${verifier}`);
check(publicTokens.token_type === 'Bearer', `PKCE exchange: ${JSON.stringify(publicTokens)}`);
secrets.push(publicTokens.access_token, publicTokens.refresh_token);
check(bearer(publicTokens.access_token) === 200, 'the public client\'s token refused');
console.log('ok: response_type=token refused by redirect; Basic client authentication; PKCE S256 for a public client');

// ---- ES384 and ES512: one curve per validator, so a server of their own each ---------------------
for (const [alg, curve] of [['ES384', 'P-384'], ['ES512', 'P-521']]) {
  const keys = generateKeyPairSync('ec', { namedCurve: curve });
  const input = `${b64url(JSON.stringify({ alg }))}.${b64url(JSON.stringify({ exp: now() + 600 }))}`;
  const token = `${input}.${b64url(sign(`sha${alg.slice(2)}`, Buffer.from(input), { key: keys.privateKey, dsaEncoding: 'ieee-p1363' }))}`;
  const curvePort = await freePort();
  const curveServer = await startServer(authServer, ['--port', String(curvePort), '--cert', pem, '--key', pem,
    '--jwt-ec-key', file(`${curve}.pem`, keys.publicKey.export({ type: 'spki', format: 'pem' }))], 'listening');
  const answer = curl(['-H', `Authorization: Bearer ${token}`, `https://127.0.0.1:${curvePort}/whoami`]);
  check(status(answer) === 200 && answer.endsWith('jwt'), `${alg} over HTTP: ${answer}`);
  check(await upgradeWorks(`wss://127.0.0.1:${curvePort}/chat`, { Authorization: `Bearer ${token}` }), `${alg} upgrade refused`);
  check(status(curl(['-H', `Authorization: Bearer ${good.find((g) => g.alg === 'ES256').token}`, `https://127.0.0.1:${curvePort}/whoami`])) === 401,
    `an ES256 token passed a ${curve} key`);
  await stopServer(curveServer);
}
console.log('ok: ES384 and ES512 tokens accepted with P-384 and P-521 keys, ES256 refused there');

// ---- Nothing secret kept -----------------------------------------------------------------------
await stopServer(server);
const log = readFileSync(logFile, 'utf8');
check(log.includes('/qel/oauth2/token') && log.includes('/whoami'), 'the traffic was not logged');
for (const s of secrets) {
  check(!log.includes(s), `the traffic log holds a secret: ${s.slice(0, 12)}…`);
  check(!output.includes(s), `the server printed a secret: ${s.slice(0, 12)}…`);
}
console.log(`ok: none of ${secrets.length} credentials, tokens and identifiers in the traffic log (${log.length} bytes) or the output`);
