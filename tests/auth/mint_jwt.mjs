// Mints JSON Web Tokens with Node's own crypto module, independently of the library, and prints
// them as one JSON object on standard output:
//   {now, noneToken, tokens: [{alg, token, expiredToken, expiresNowToken, notYetValidToken, secret,
//     wrongSecret, publicKeyPem, publicKeyPemPkcs1, wrongPublicKeyPem, wrongCurveToken,
//     wrongCurvePublicKeyPem}],
//    strictTokens: {secret, critToken, duplicateClaimToken, duplicateHeaderToken}}
// PEM keys are arrays of lines, so no value needs a JSON escape.
import { createHmac, generateKeyPairSync, randomBytes, sign } from 'node:crypto';

const now = Math.floor(Date.now() / 1000);
const hashOf = { '256': 'sha256', '384': 'sha384', '512': 'sha512' };
const curveOf = { ES256: 'P-256', ES384: 'P-384', ES512: 'P-521' };
// Another curve for each: a smaller one's R and S are padded with zeros to the algorithm's
// size, so only the curve tells the signature apart.
const wrongCurveOf = { ES256: 'P-384', ES384: 'P-256', ES512: 'P-384' };
const fieldBytesOf = { ES256: 32, ES384: 48, ES512: 66 };

const b64url = (data) => Buffer.from(data).toString('base64url');
const pemLines = (key, type) => key.export({ type, format: 'pem' }).trim().split('\n');

function signingInput(alg, claims) {
  return `${b64url(JSON.stringify({ alg, typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}`;
}

// Header and payload given as JSON texts, so they may say what JSON.stringify never writes.
function mintText(alg, headerText, payloadText, key) {
  const input = `${b64url(headerText)}.${b64url(payloadText)}`;
  return `${input}.${signWith(alg, input, key)}`;
}

function signWith(alg, input, key) {
  const hash = hashOf[alg.slice(2)];
  if (alg.startsWith('HS')) return createHmac(hash, key).update(input).digest('base64url');
  const options = alg.startsWith('ES') ? { key, dsaEncoding: 'ieee-p1363' } : key;
  return sign(hash, Buffer.from(input), options).toString('base64url');
}

function mint(alg, claims, key) {
  const input = signingInput(alg, claims);
  return `${input}.${signWith(alg, input, key)}`;
}

// R and S each widened with leading zeros to the algorithm's field size.
function mintPadded(alg, claims, key) {
  const input = signingInput(alg, claims);
  const raw = Buffer.from(signWith(alg, input, key), 'base64url');
  const size = fieldBytesOf[alg];
  if (raw.length >= 2 * size) return `${input}.${raw.toString('base64url')}`;
  const half = raw.length / 2;
  const pad = Buffer.alloc(size - half);
  const padded = Buffer.concat([pad, raw.subarray(0, half), pad, raw.subarray(half)]);
  return `${input}.${padded.toString('base64url')}`;
}

function claimsFor(alg) {
  return { sub: `user-${alg}`, name: 'Zo\u00eb', iat: now, exp: now + 3600 };
}

function tokensFor(alg, key) {
  const claims = claimsFor(alg);
  return {
    alg,
    token: mint(alg, claims, key),
    expiredToken: mint(alg, { ...claims, exp: now - 60 }, key),
    // Checked a moment later: now is at or past "exp".
    expiresNowToken: mint(alg, { ...claims, exp: now }, key),
    notYetValidToken: mint(alg, { ...claims, nbf: now + 3600 }, key),
  };
}

const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 });
const otherRsa = generateKeyPairSync('rsa', { modulusLength: 2048 });
const ec = (curve) => generateKeyPairSync('ec', { namedCurve: curve });

const tokens = [];
for (const bits of ['256', '384', '512']) {
  const alg = `HS${bits}`;
  // A secret with a non-ASCII character: its UTF-8 bytes are the key.
  const secret = `s\u00e9cret-${randomBytes(16).toString('hex')}`;
  tokens.push({ ...tokensFor(alg, secret), secret, wrongSecret: `${secret}x` });
}
for (const bits of ['256', '384', '512']) {
  const alg = `RS${bits}`;
  tokens.push({
    ...tokensFor(alg, rsa.privateKey),
    publicKeyPem: pemLines(rsa.publicKey, 'spki'),
    publicKeyPemPkcs1: pemLines(rsa.publicKey, 'pkcs1'),
    wrongPublicKeyPem: pemLines(otherRsa.publicKey, 'spki'),
  });
}
for (const alg of ['ES256', 'ES384', 'ES512']) {
  const key = ec(curveOf[alg]);
  const other = ec(curveOf[alg]);
  const wrongCurve = ec(wrongCurveOf[alg]);
  tokens.push({
    ...tokensFor(alg, key.privateKey),
    publicKeyPem: pemLines(key.publicKey, 'spki'),
    wrongPublicKeyPem: pemLines(other.publicKey, 'spki'),
    // Named for this algorithm, signed with its hash on another curve's key.
    wrongCurveToken: mintPadded(alg, claimsFor(alg), wrongCurve.privateKey),
    wrongCurvePublicKeyPem: pemLines(wrongCurve.publicKey, 'spki'),
  });
}

const noneToken = `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${b64url(JSON.stringify(claimsFor('none')))}.`;
// Well signed, yet not to be taken: an extension marked critical, and a name given twice (a
// reader keeping the first "exp" would see a live token, one keeping the last an expired one).
const strictSecret = `strict-${randomBytes(16).toString('hex')}`;
const liveClaims = JSON.stringify({ sub: 'alice', exp: now + 3600 });
const strictTokens = {
  secret: strictSecret,
  critToken: mintText('HS256', '{"alg":"HS256","crit":["exp"],"exp":1}', liveClaims, strictSecret),
  duplicateClaimToken: mintText('HS256', '{"alg":"HS256"}', `{"sub":"alice","exp":${now + 3600},"exp":${now - 60}}`,
    strictSecret),
  duplicateHeaderToken: mintText('HS256', '{"alg":"HS256","typ":"JWT","typ":"JOSE"}', liveClaims, strictSecret),
};
process.stdout.write(JSON.stringify({ now, noneToken, tokens, strictTokens }));
