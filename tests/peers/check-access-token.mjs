// Checks an access token of the identity provider peer the way a resource server would (see
// verifyAccessToken in dpop.mjs) and that it is bound to the DPoP key given as its PKCS#8
// document. Input on standard input, one per line: issuer, key document (base64url), token.
// Prints "ok" or the problem, and exits 1 on a problem.
import { createPrivateKey } from 'node:crypto';
import { readFileSync } from 'node:fs';

import { jwkThumbprint, verifyAccessToken } from './dpop.mjs';

const [issuer, keyDoc, token] = readFileSync(0, 'utf8').split('\n');
try {
  const jwks = await (await fetch(`${issuer}/protocol/openid-connect/certs`)).json();
  const claims = verifyAccessToken(token, { issuer, audience: 'tarnhollow-api', jwks });
  const ours = createPrivateKey({ key: Buffer.from(keyDoc, 'base64url'), format: 'der', type: 'pkcs8' })
    .export({ format: 'jwk' });
  if (claims.cnf.jkt !== jwkThumbprint(ours)) throw new Error('not bound to the DPoP key');
  console.log('ok');
} catch (e) {
  console.log(`fail: ${e.message}`);
  process.exit(1);
}
