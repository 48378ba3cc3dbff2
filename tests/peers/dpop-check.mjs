// Checks DPoP proofs with Node's own crypto, independently of the C++ code that made them.
// Input on standard input: the key document (base64url PKCS#8) on the first line, then one
// proof per line as "<proof>\t<expected htu>\t<-|=nonce>". Prints "ok <count>" when every
// proof holds, else one "fail: ..." line per problem, and exits 1.
import { createPrivateKey, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const lines = readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
const problems = [];
const fail = (msg) => problems.push(msg);

const B64URL = /^[A-Za-z0-9_-]*$/;
function b64url(text, what) {
  if (!B64URL.test(text)) throw new Error(`${what}: not base64url`);
  const buf = Buffer.from(text, 'base64url');
  if (buf.toString('base64url') !== text) throw new Error(`${what}: not canonical base64url`);
  return buf;
}
const sameKeys = (obj, keys) => JSON.stringify(Object.keys(obj)) === JSON.stringify(keys);

const keyDoc = b64url(lines[0], 'key document');
if (keyDoc.length !== 138) fail(`key document is ${keyDoc.length} bytes`);
const privateKey = createPrivateKey({ key: keyDoc, format: 'der', type: 'pkcs8' });
if (privateKey.asymmetricKeyDetails.namedCurve !== 'prime256v1') fail('key is not P-256');
const docJwk = privateKey.export({ format: 'jwk' });

const now = Math.floor(Date.now() / 1000);
const jtis = new Set();
let count = 0;
for (const line of lines.slice(1)) {
  try {
    const [proof, htu, nonceSpec] = line.split('\t');
    const parts = proof.split('.');
    if (parts.length !== 3) throw new Error('not three parts');
    const headerText = b64url(parts[0], 'header').toString('utf8');
    const claimsText = b64url(parts[1], 'claims').toString('utf8');
    const signature = b64url(parts[2], 'signature');
    const header = JSON.parse(headerText);
    const claims = JSON.parse(claimsText);
    if (headerText !== JSON.stringify(header)) throw new Error('header not compact');
    if (claimsText !== JSON.stringify(claims)) throw new Error('claims not compact');
    if (!sameKeys(header, ['typ', 'alg', 'jwk'])) throw new Error('header members');
    if (header.typ !== 'dpop+jwt' || header.alg !== 'ES256') throw new Error('typ/alg');
    if (!sameKeys(header.jwk, ['kty', 'crv', 'x', 'y'])) throw new Error('jwk members');
    if (header.jwk.kty !== 'EC' || header.jwk.crv !== 'P-256') throw new Error('kty/crv');
    if (header.jwk.x !== docJwk.x || header.jwk.y !== docJwk.y)
      throw new Error('jwk is not the public half of the key document');
    if (signature.length !== 64) throw new Error('signature is not 64 bytes');
    const publicKey = createPublicKey({ key: header.jwk, format: 'jwk' });
    const ok = verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`, 'ascii'),
      { key: publicKey, dsaEncoding: 'ieee-p1363' }, signature);
    if (!ok) throw new Error('signature does not verify');
    const expectKeys = ['htm', 'htu', 'iat', 'jti'];
    if (nonceSpec !== '-') expectKeys.push('nonce');
    if (!sameKeys(claims, expectKeys)) throw new Error(`claims members ${Object.keys(claims)}`);
    if (claims.htm !== 'POST') throw new Error('htm');
    if (claims.htu !== htu) throw new Error(`htu ${claims.htu}`);
    if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - now) > 60) throw new Error('iat');
    if (typeof claims.jti !== 'string' || claims.jti.length !== 22) throw new Error('jti');
    b64url(claims.jti, 'jti');
    if (jtis.has(claims.jti)) throw new Error('jti repeated');
    jtis.add(claims.jti);
    if (nonceSpec !== '-' && claims.nonce !== nonceSpec.slice(1)) throw new Error('nonce');
    count += 1;
  } catch (e) {
    fail(`${e.message} in line ${count + 2}`);
  }
}
if (problems.length > 0) {
  for (const p of problems) console.log(`fail: ${p}`);
  process.exit(1);
}
console.log(`ok ${count}`);
