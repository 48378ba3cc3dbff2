// Checks an access token of the identity provider peer the way a resource server would: an
// ES256 JWT signed by a key of the realm's certs endpoint, issued by that realm for the
// service's audience, not expired, and bound (cnf.jkt) to the DPoP key given as its PKCS#8
// document. Input on standard input, one per line: issuer, key document (base64url), token.
// Prints "ok" or the problem, and exits 1 on a problem.
import { createPrivateKey, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

import { jwkThumbprint } from './dpop.mjs';

const [issuer, keyDoc, token] = readFileSync(0, 'utf8').split('\n');
try {
  const parts = token.split('.');
  if (parts.length !== 3) throw new Error('not a JWT');
  const header = JSON.parse(Buffer.from(parts[0], 'base64url'));
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url'));
  const { keys } = await (await fetch(`${issuer}/protocol/openid-connect/certs`)).json();
  const jwk = keys.find((k) => k.kid === header.kid);
  if (!jwk || header.alg !== 'ES256') throw new Error('unknown signing key');
  const ok = verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`),
    { key: createPublicKey({ key: jwk, format: 'jwk' }), dsaEncoding: 'ieee-p1363' },
    Buffer.from(parts[2], 'base64url'));
  if (!ok) throw new Error('bad signature');
  if (claims.iss !== issuer) throw new Error(`iss ${claims.iss}`);
  if (claims.aud !== 'tarnhollow-api') throw new Error(`aud ${claims.aud}`);
  if (!(claims.exp > Date.now() / 1000)) throw new Error('expired');
  const ours = createPrivateKey({ key: Buffer.from(keyDoc, 'base64url'), format: 'der', type: 'pkcs8' })
    .export({ format: 'jwk' });
  if (claims.cnf?.jkt !== jwkThumbprint(ours)) throw new Error('not bound to the DPoP key');
  console.log('ok');
} catch (e) {
  console.log(`fail: ${e.message}`);
  process.exit(1);
}
