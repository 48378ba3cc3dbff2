// Prints known-answer vectors of the terminal key agreement and sealed frames as one JSON
// document, computed with Node's crypto from fixed inputs.
import crypto from 'node:crypto';
import {
  p256, makeGrant, grantJti, deriveKeys, sealBody, frame, T, FROM_CLIENT, FROM_AGENT,
} from './terminal-proto.mjs';

const scalar = (label) => crypto.createHash('sha256').update(label).digest();
const hex = (b) => Buffer.from(b).toString('hex');

const client = p256(scalar('tarnhollow vectors: client'));
const agent = p256(scalar('tarnhollow vectors: agent'));
const grant = makeGrant('jti-ção-7f3a', { sub: 'user-1', exp: 4102444800 });
const jti = grantJti(grant);
const shared = client.ecdh.computeSecret(agent.publicKey);
const keys = deriveKeys(shared, jti);

const big = Buffer.alloc(32768);
for (let i = 0; i < big.length; i++) big[i] = (i * 31 + 7) & 0xff;
const exec = JSON.stringify({ cols: 80, rows: 24, term: 'xterm-256color', sealedCredential: 'sc', command: 'echo hi' });

const cases = [
  ['c2a', T.Exec, 0, Buffer.from(exec)],
  ['c2a', T.Data, 1, Buffer.from('hello\n')],
  ['c2a', T.Ping, 2, Buffer.alloc(0)],
  ['c2a', T.Data, 3, big],
  ['a2c', T.ExecConfirmed, 0, Buffer.alloc(0)],
  ['a2c', T.Data, 1, Buffer.from('saída\r\n')],
  ['a2c', T.Stderr, 2, Buffer.from('e\n')],
  ['a2c', T.Control, 3, Buffer.from('{"exit":3,"code":""}')],
  ['a2c', T.Data, 4, big],
  ['a2c', T.Ping, 5, Buffer.alloc(0)],
];
const frames = cases.map(([dir, type, counter, payload]) => {
  const key = dir === 'c2a' ? keys.c2a : keys.a2c;
  const body = sealBody(key, dir === 'c2a' ? FROM_CLIENT : FROM_AGENT, type, counter, payload);
  return { direction: dir, type, counter, payload: hex(payload), frame: hex(frame(body)) };
});

process.stdout.write(JSON.stringify({
  client: { secret: hex(client.secret), point: hex(client.publicKey) },
  agent: {
    secret: hex(agent.secret),
    point: hex(agent.publicKey),
    pointBase64: agent.publicKey.toString('base64'),
    compressedBase64: agent.compressed.toString('base64'),
  },
  grant,
  jti,
  shared: hex(shared),
  c2a: hex(keys.c2a),
  a2c: hex(keys.a2c),
  frames,
}) + '\n');
