// The terminal frame protocol as the device agent sees it: key agreement, sealed and plain
// frames, and a reader that cuts a byte stream into frames. Node's built-in crypto only.
import crypto from 'node:crypto';

export const MAX_FRAME = 1 + 8 + 32768 + 16;
export const MAX_DATA = 32768;
export const MAX_JSON = 16384;
export const INFO = Buffer.from('tarnhollow-terminal-v1', 'utf8');

export const T = {
  Exec: 1, Data: 2, Resize: 3, Control: 4, Ping: 6, Pong: 7,
  ExecConfirmed: 8, Stderr: 9, StdinEof: 10,
};
export const FROM_CLIENT = 0x01;
export const FROM_AGENT = 0x02;

// A P-256 key pair from a 32-byte scalar (or a fresh one).
export function p256(scalar) {
  const ecdh = crypto.createECDH('prime256v1');
  if (scalar) ecdh.setPrivateKey(scalar);
  else ecdh.generateKeys();
  return {
    ecdh,
    secret: ecdh.getPrivateKey(),
    publicKey: ecdh.getPublicKey(null, 'uncompressed'),
    compressed: ecdh.getPublicKey(null, 'compressed'),
  };
}

// The `jti` claim of a JWT-shaped grant (the payload segment, base64url).
export function grantJti(grant) {
  const parts = String(grant).split('.');
  if (parts.length < 2) throw new Error('grant without payload');
  const claims = JSON.parse(Buffer.from(parts[1].replace(/=+$/, ''), 'base64url').toString('utf8'));
  if (typeof claims.jti !== 'string' || claims.jti.length === 0) throw new Error('grant without jti');
  return claims.jti;
}

// An unsigned JWT-shaped grant carrying `jti` (the test gateway does not verify signatures).
export function makeGrant(jti, extra = {}) {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${enc({ alg: 'none', typ: 'JWT' })}.${enc({ jti, ...extra })}.`;
}

// HKDF-SHA256(salt = jti, ikm = ECDH x coordinate, info = label) -> 64 bytes, split in two.
export function deriveKeys(sharedSecret, jti) {
  const okm = Buffer.from(crypto.hkdfSync('sha256', sharedSecret, Buffer.from(jti, 'utf8'), INFO, 64));
  return { c2a: okm.subarray(0, 32), a2c: okm.subarray(32, 64), okm };
}

export function nonce(direction, counter) {
  const n = Buffer.alloc(12);
  n[0] = direction;
  n.writeBigUInt64BE(BigInt(counter), 4);
  return n;
}

// Sealed body: type, counter (8 bytes BE), ciphertext, tag; AAD = the type byte.
export function sealBody(key, direction, type, counter, payload) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce(direction, counter));
  c.setAAD(Buffer.from([type]));
  const ct = Buffer.concat([c.update(payload), c.final()]);
  const head = Buffer.alloc(9);
  head[0] = type;
  head.writeBigUInt64BE(BigInt(counter), 1);
  return Buffer.concat([head, ct, c.getAuthTag()]);
}

// Returns { type, counter, payload } or throws 'aead' on an authentication failure.
export function openBody(key, direction, body) {
  if (body.length < 25) throw new Error('truncated sealed body');
  const type = body[0];
  const counter = body.readBigUInt64BE(1);
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce(direction, counter));
  d.setAAD(Buffer.from([type]));
  d.setAuthTag(body.subarray(body.length - 16));
  let payload;
  try {
    payload = Buffer.concat([d.update(body.subarray(9, body.length - 16)), d.final()]);
  } catch {
    throw new Error('aead');
  }
  return { type, counter, payload };
}

export function frame(body) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(body.length);
  return Buffer.concat([len, body]);
}

export function plainFrame(obj) {
  return frame(Buffer.from(JSON.stringify(obj), 'utf8'));
}

// Cuts a byte stream into frame bodies; refuses a declared length above the limit at once.
export class FrameReader {
  constructor(limit = MAX_FRAME) {
    this.buf = Buffer.alloc(0);
    this.limit = limit;
  }
  push(bytes) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, bytes]) : Buffer.from(bytes);
    const out = [];
    while (this.buf.length >= 4) {
      const len = this.buf.readUInt32BE(0);
      if (len > this.limit) throw new Error(`frame length ${len} above limit`);
      if (this.buf.length < 4 + len) break;
      out.push(this.buf.subarray(4, 4 + len));
      this.buf = this.buf.subarray(4 + len);
    }
    return out;
  }
}
