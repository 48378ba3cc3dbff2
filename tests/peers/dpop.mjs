// DPoP proof checks (RFC 9449) with Node's own crypto, for the test peers.
import { createHash, createPublicKey, verify } from 'node:crypto';

const B64URL = /^[A-Za-z0-9_-]+$/;

function decodePart(text, what) {
  if (!B64URL.test(text)) throw new Error(`${what} is not base64url`);
  const buf = Buffer.from(text, 'base64url');
  if (buf.toString('base64url') !== text) throw new Error(`${what} is not canonical base64url`);
  return buf;
}

// RFC 7638 thumbprint of a P-256 JWK.
export function jwkThumbprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return createHash('sha256').update(canonical).digest('base64url');
}

export function accessTokenHash(token) {
  return createHash('sha256').update(token, 'ascii').digest('base64url');
}

// Decodes a proof without checking it (for logging what a client sent).
export function decodeProof(proof) {
  try {
    const [h, c] = proof.split('.');
    const header = JSON.parse(decodePart(h, 'header'));
    const claims = JSON.parse(decodePart(c, 'claims'));
    return { header, claims, jkt: header.jwk ? jwkThumbprint(header.jwk) : undefined };
  } catch {
    return undefined;
  }
}

// Checks one ES256 proof: structure, signature with its embedded key, htm, htu (query and
// fragment ignored), iat within `maxAgeSeconds`, ath when an access token is given, and jti
// not in `seenJtis` (which it then joins). Returns { header, claims, jkt } or throws an Error
// whose message says what is wrong.
export function verifyProof(proof, { htm, htu, accessToken, seenJtis, maxAgeSeconds = 60 }) {
  if (typeof proof !== 'string') throw new Error('no DPoP proof');
  const parts = proof.split('.');
  if (parts.length !== 3) throw new Error('proof is not a compact JWS');
  const header = JSON.parse(decodePart(parts[0], 'header').toString('utf8'));
  const claims = JSON.parse(decodePart(parts[1], 'claims').toString('utf8'));
  const signature = decodePart(parts[2], 'signature');
  if (header.typ !== 'dpop+jwt') throw new Error('typ is not dpop+jwt');
  if (header.alg !== 'ES256') throw new Error('alg is not ES256');
  const { jwk } = header;
  if (!jwk || jwk.kty !== 'EC' || jwk.crv !== 'P-256' || 'd' in jwk) throw new Error('bad jwk');
  if (signature.length !== 64) throw new Error('signature is not 64 bytes');
  const key = createPublicKey({ key: { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y }, format: 'jwk' });
  const ok = verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`, 'ascii'),
    { key, dsaEncoding: 'ieee-p1363' }, signature);
  if (!ok) throw new Error('signature does not verify');
  if (claims.htm !== htm) throw new Error('htm mismatch');
  const stripped = (u) => {
    const parsed = URL.parse(u);
    if (!parsed) return undefined;
    parsed.search = '';
    parsed.hash = '';
    return parsed.href;
  };
  if (typeof claims.htu !== 'string' || stripped(claims.htu) !== stripped(htu)) {
    throw new Error('htu mismatch');
  }
  if (!Number.isInteger(claims.iat)) throw new Error('iat is not an integer');
  if (Math.abs(Math.floor(Date.now() / 1000) - claims.iat) > maxAgeSeconds) {
    throw new Error('iat is not recent');
  }
  if (typeof claims.jti !== 'string' || claims.jti.length === 0) throw new Error('no jti');
  if (accessToken !== undefined && claims.ath !== accessTokenHash(accessToken)) {
    throw new Error('ath mismatch');
  }
  if (seenJtis) {
    if (seenJtis.has(claims.jti)) throw new Error('jti seen before');
    seenJtis.add(claims.jti);
  }
  return { header, claims, jkt: jwkThumbprint(jwk) };
}

// Checks an access token of the identity provider peer as a resource server does: an ES256 JWT
// signed by one of `jwks.keys` (the realm's certs endpoint), issued by `issuer` for `audience`,
// not expired and DPoP-bound (cnf.jkt). Returns its claims or throws an Error saying what is
// wrong.
export function verifyAccessToken(token, { issuer, audience, jwks }) {
  const parts = String(token).split('.');
  if (parts.length !== 3) throw new Error('not a JWT');
  const header = JSON.parse(decodePart(parts[0], 'header').toString('utf8'));
  const claims = JSON.parse(decodePart(parts[1], 'claims').toString('utf8'));
  const jwk = jwks.keys.find((k) => k.kid === header.kid);
  if (!jwk || header.alg !== 'ES256') throw new Error('unknown signing key');
  const ok = verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`, 'ascii'),
    { key: createPublicKey({ key: jwk, format: 'jwk' }), dsaEncoding: 'ieee-p1363' },
    decodePart(parts[2], 'signature'));
  if (!ok) throw new Error('bad signature');
  if (claims.iss !== issuer) throw new Error(`iss ${claims.iss}`);
  if (claims.aud !== audience) throw new Error(`aud ${claims.aud}`);
  if (!(claims.exp > Date.now() / 1000)) throw new Error('expired');
  if (typeof claims.cnf?.jkt !== 'string') throw new Error('not DPoP-bound');
  return claims;
}
