// A stand-in for the service HTTP API, for tests.
//
//   node tests/peers/service.mjs [--fixture FILE] [--token TOKEN] [--issuer ISSUER] [--tls]
//
// With --tls it speaks HTTPS with a fresh self-signed certificate for 127.0.0.1 (made with the
// openssl command), which no verifying client may accept.
// Listens on 127.0.0.1 on a free port and prints "port NNNN" on its standard output when ready.
// Serves the context, catalogs, icons, favourites and saved credentials of a fixture (by
// default fixtures/service.json beside this file) to requests that carry
// "Authorization: Bearer TOKEN" (default "test-token").
//
// Control endpoints, for the tests (never recorded, no token needed):
//   GET  /__control/requests   every recorded request: {method, path, headers: [[name, value]...]
//                              in the order and case received, body (UTF-8), bodyBase64,
//                              remotePort: the client end of the connection}
//   POST /__control/reset      forgets the recorded requests and the scripted replies, and
//                              reloads the fixture
//   POST /__control/respond    scripts a reply: {method?, path, status, headers?: {name: value},
//                              body?: text, bodyBase64?: text, json?: value, gzip?: bool,
//                              delayMs?: before the head, bodyDelayMs?: between head and body,
//                              times?: how many requests it answers (default: all),
//                              skip?: how many matching requests it lets through first}
//                              Scripted replies match before the fixture and ignore the token.
//   POST /__control/token      {token}: the token accepted from now on
//   POST /__control/terminal   {proxyAddress, agentPublicKey, token?, sealedCredential?}: the
//                              gateway and agent that terminal tokens point to; a
//                              sealedCredential of null leaves it out of the reply
//   POST /__control/session    {proxyAddress, token?, alternateShell?, printing?, fileTransfer?,
//                              typedCredential?: {username, domain?, password},
//                              withholdCredential?: bool}: the connection tokens of desktop
//                              and application accesses. alternateShell, printing and
//                              fileTransfer are in the reply only when given here;
//                              typedCredential is handed out for a typed logon too;
//                              withholdCredential leaves the credential out for a saved one.
//
// Terminal accesses: POST .../connections/{id}/token answers with a fresh grant (a new jti per
// request) and the configured gateway; POST .../connections/{id}/auth answers with the access's
// credential in use.
//
// Desktop and application accesses: POST .../connections/{id}/token takes the logon,
// {credentialId} or {username, domain, password, store}, and answers with the configured
// gateway, a connection token and, for a saved credential, its secret (a saved credential
// that does not exist: 404 CREDENTIAL_NOT_FOUND; no configured gateway: 409
// SESSION_NOT_CONFIGURED). A typed logon with store true is kept until the logon report:
// POST .../connections/{id}/auth with {"resultCode": "OK"} saves it, makes it the access's
// credential and answers {credential: {id, username, domain}}; any other report answers {}.
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { verifyAccessToken } from './dpop.mjs';
import { makeGrant } from './terminal-proto.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const fixtureFile = option('--fixture', path.join(here, 'fixtures', 'service.json'));
let acceptedToken = option('--token', 'test-token');
let terminal = null;
let session = null;
// Typed credentials to keep once their logon is reported, by "workspace/access".
const pendingStore = new Map();

let data;
function loadFixture() {
  data = JSON.parse(fs.readFileSync(fixtureFile, 'utf8'));
  data.catalogs ??= {};
  data.icons ??= {};
  data.credentials ??= {};
}
loadFixture();

let recorded = [];
let scripted = [];

// The one place that decides whether a request may use the API.
// With --issuer, only the identity provider's DPoP-bound access tokens are accepted, checked as
// a resource server checks them (signature against the realm's keys, issuer, audience, expiry,
// key binding); otherwise the one configured token.
const trustedIssuer = option('--issuer', null);
let realmKeys = null;

async function fetchRealmKeys() {
  const res = await fetch(`${trustedIssuer}/protocol/openid-connect/certs`);
  if (!res.ok) throw new Error(`certs ${res.status}`);
  realmKeys = await res.json();
}

async function authorized(req) {
  const value = req.headers['authorization'];
  if (typeof value !== 'string') return false;
  if (!trustedIssuer) return value === `Bearer ${acceptedToken}`;
  if (!value.startsWith('Bearer ')) return false;
  const token = value.slice('Bearer '.length);
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      if (!realmKeys || attempt > 0) await fetchRealmKeys();
      verifyAccessToken(token, { issuer: trustedIssuer, audience: 'tarnhollow-api', jwks: realmKeys });
      return true;
    } catch (e) {
      if (attempt > 0 || !/unknown signing key/.test(String(e.message))) return false;
    }
  }
  return false;
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
  });
  res.end(body);
}

function sendEmpty(res, status) {
  res.writeHead(status);
  res.end();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function sendScripted(res, rule) {
  let body = Buffer.alloc(0);
  const headers = { ...(rule.headers ?? {}) };
  if (rule.json !== undefined) {
    body = Buffer.from(JSON.stringify(rule.json));
    if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-type')) {
      headers['Content-Type'] = 'application/json';
    }
  } else if (rule.bodyBase64 !== undefined) {
    body = Buffer.from(rule.bodyBase64, 'base64');
  } else if (rule.body !== undefined) {
    body = Buffer.from(rule.body, 'utf8');
  }
  if (rule.gzip) {
    body = zlib.gzipSync(body);
    headers['Content-Encoding'] = 'gzip';
  }
  if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-length')) {
    headers['Content-Length'] = body.length;
  }
  if (rule.delayMs) await sleep(rule.delayMs);
  // Node sends no body for 204 and 304; the raw socket lets a test send one anyway.
  if ((rule.status === 204 || rule.status === 304) && body.length > 0) {
    let head = `HTTP/1.1 ${rule.status} ${http.STATUS_CODES[rule.status]}\r\n`;
    for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
    head += 'Connection: close\r\n\r\n';
    res.socket.end(Buffer.concat([Buffer.from(head), body]));
    return;
  }
  res.writeHead(rule.status, http.STATUS_CODES[rule.status] ?? 'Unknown', headers);
  if (rule.bodyDelayMs) {
    res.flushHeaders();
    await sleep(rule.bodyDelayMs);
  }
  res.end(body);
}

function takeScripted(method, pathname) {
  const i = scripted.findIndex(
    (r) => r.path === pathname && (r.method === undefined || r.method === method),
  );
  if (i < 0) return undefined;
  const rule = scripted[i];
  if (rule.skip > 0) {
    rule.skip -= 1;
    return undefined;
  }
  if (rule.times !== undefined) {
    rule.times -= 1;
    if (rule.times <= 0) scripted.splice(i, 1);
  }
  return rule;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJsonBody(body) {
  try {
    const v = JSON.parse(body.toString('utf8'));
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

function isText(v) {
  return typeof v === 'string';
}

function fingerprintOf(publicKey) {
  return 'SHA256:' + crypto.createHash('sha256').update(publicKey).digest('base64').replace(/=+$/, '');
}

function savedView(c) {
  const out = { id: c.id, username: c.username, domain: c.domain, kind: c.kind };
  if (c.origin !== undefined) out.origin = c.origin;
  if (c.publicKey !== undefined) out.publicKey = c.publicKey;
  if (c.fingerprint !== undefined) out.fingerprint = c.fingerprint;
  return out;
}

function storedView(c) {
  const { privateKey, passphrase, password, ...rest } = c;
  return rest;
}

let nextId = 1;
function newId(prefix) {
  return `${prefix}-${Date.now().toString(36)}-${nextId++}`;
}

// Stores a credential, replacing one of the same kind, user name and domain.
function storeCredential(ws, fields) {
  const list = data.credentials[ws];
  const now = new Date().toISOString();
  const existing = list.find(
    (c) => c.kind === fields.kind && c.username === fields.username && c.domain === fields.domain,
  );
  if (existing) {
    Object.assign(existing, fields, { updatedAt: now });
    return existing;
  }
  const c = { id: newId('cred'), ...fields, createdAt: now, updatedAt: now, lastUsedAt: null };
  list.push(c);
  return c;
}

async function api(req, res, method, pathname, body) {
  if (!(await authorized(req))) return sendJson(res, 401, { code: 'UNAUTHORIZED' });

  if (pathname === '/api/v1/me/context' && method === 'GET') {
    return sendJson(res, 200, data.context);
  }

  let m = pathname.match(/^\/api\/v1\/workspaces\/([^/]+)\/(.*)$/);
  if (!m) return sendJson(res, 404, { code: 'NOT_FOUND' });
  const ws = decodeURIComponent(m[1]);
  const rest = m[2];
  const catalog = data.catalogs[ws];

  if (rest === 'catalog' && method === 'GET') {
    if (!catalog) return sendJson(res, 404, { code: 'WORKSPACE_NOT_FOUND' });
    return sendJson(res, 200, { items: catalog });
  }

  m = rest.match(/^connections\/([^/]+)\/(favorite|icon|credential|token|auth)$/);
  if (m) {
    const id = decodeURIComponent(m[1]);
    const access = catalog?.find((a) => a.id === id);
    if (!access) return sendJson(res, 404, { code: 'CONNECTION_NOT_FOUND' });
    if (m[2] === 'favorite' && (method === 'POST' || method === 'DELETE')) {
      access.favorite = method === 'POST';
      return sendEmpty(res, 204);
    }
    if (m[2] === 'icon' && method === 'GET') {
      const icon = data.icons[`${ws}/${id}`];
      if (!icon) return sendJson(res, 404, { code: 'ICON_NOT_FOUND' });
      const bytes = icon.base64 !== undefined ? Buffer.from(icon.base64, 'base64') : Buffer.from(icon.text, 'utf8');
      res.writeHead(200, { 'Content-Type': icon.contentType, 'Content-Length': bytes.length });
      return res.end(bytes);
    }
    if (m[2] === 'credential' && method === 'PUT') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.credentialId)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      const cred = (data.credentials[ws] ?? []).find((c) => c.id === b.credentialId);
      if (!cred) return sendJson(res, 404, { code: 'CREDENTIAL_NOT_FOUND' });
      access.credential = { id: cred.id, username: cred.username, domain: cred.domain };
      return sendEmpty(res, 204);
    }
    if (m[2] === 'token' && method === 'POST' && access.type !== 'terminal') {
      return connectionToken(res, ws, access, parseJsonBody(body));
    }
    if (m[2] === 'auth' && method === 'POST' && access.type !== 'terminal') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.resultCode)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      const key = `${ws}/${access.id}`;
      const typed = pendingStore.get(key);
      pendingStore.delete(key);
      if (b.resultCode !== 'OK' || !typed) return sendJson(res, 200, {});
      data.credentials[ws] ??= [];
      const c = storeCredential(ws, { ...typed, kind: 'password' });
      access.credential = { id: c.id, username: c.username, domain: c.domain };
      return sendJson(res, 200, { credential: access.credential });
    }
    if (m[2] === 'token' && method === 'POST') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.browserPublicKey)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      if (!terminal) return sendJson(res, 409, { code: 'TERMINAL_NOT_CONFIGURED' });
      const reply = {
        token: terminal.token ?? 'gateway-token',
        proxyAddress: terminal.proxyAddress,
        grant: makeGrant(crypto.randomBytes(12).toString('hex')),
        agentPublicKey: terminal.agentPublicKey,
      };
      if (terminal.sealedCredential !== null) {
        reply.sealedCredential = terminal.sealedCredential ?? 'sealed-credential';
      }
      return sendJson(res, 200, reply);
    }
    if (m[2] === 'auth' && method === 'POST') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.resultCode)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      return sendJson(res, 200, { credential: access.credential ?? null });
    }
    return sendJson(res, 405, { code: 'METHOD_NOT_ALLOWED' });
  }

  if (rest === 'credentials' || rest.startsWith('credentials/')) {
    if (!catalog) return sendJson(res, 404, { code: 'WORKSPACE_NOT_FOUND' });
    const list = data.credentials[ws];
    if (!Array.isArray(list)) return sendJson(res, 503, { code: 'CREDENTIALS_NOT_CONFIGURED' });

    if (rest === 'credentials' && method === 'GET') {
      return sendJson(res, 200, { items: list.map(storedView) });
    }
    if (rest === 'credentials' && method === 'PUT') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.username) || !isText(b.domain)) {
        return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      }
      if (b.kind === 'key') {
        if (!isText(b.privateKey) || !isText(b.passphrase) || b.privateKey === '') {
          return sendJson(res, 400, { code: 'INVALID_REQUEST' });
        }
        const publicKey = `ssh-ed25519 ${Buffer.from(b.privateKey).toString('base64').slice(0, 68)} ${b.username}`;
        const c = storeCredential(ws, {
          username: b.username, domain: '', kind: 'key', origin: 'imported',
          publicKey, fingerprint: fingerprintOf(publicKey),
          privateKey: b.privateKey, passphrase: b.passphrase,
        });
        return sendJson(res, 200, savedView(c));
      }
      if (b.kind !== undefined || !isText(b.password)) {
        return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      }
      const c = storeCredential(ws, {
        username: b.username, domain: b.domain, kind: 'password', password: b.password,
      });
      return sendJson(res, 200, savedView(c));
    }
    if (rest === 'credentials/generate' && method === 'POST') {
      const b = parseJsonBody(body);
      if (!b || !isText(b.username) || b.username === '') {
        return sendJson(res, 400, { code: 'INVALID_REQUEST' });
      }
      const publicKey = `ssh-ed25519 ${crypto.randomBytes(51).toString('base64')} ${b.username}`;
      const c = storeCredential(ws, {
        username: b.username, domain: '', kind: 'key', origin: 'generated',
        publicKey, fingerprint: fingerprintOf(publicKey),
      });
      return sendJson(res, 201, savedView(c));
    }
    const d = rest.match(/^credentials\/([^/]+)$/);
    if (d && method === 'DELETE') {
      const id = decodeURIComponent(d[1]);
      const i = list.findIndex((c) => c.id === id);
      if (i < 0) return sendJson(res, 404, { code: 'CREDENTIAL_NOT_FOUND' });
      list.splice(i, 1);
      return sendEmpty(res, 204);
    }
    return sendJson(res, 405, { code: 'METHOD_NOT_ALLOWED' });
  }

  return sendJson(res, 404, { code: 'NOT_FOUND' });
}

function connectionToken(res, ws, access, b) {
  if (!b) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
  let credential;
  if (b.credentialId !== undefined) {
    if (!isText(b.credentialId)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    const c = (data.credentials[ws] ?? []).find((x) => x.id === b.credentialId && x.kind === 'password');
    if (!c) return sendJson(res, 404, { code: 'CREDENTIAL_NOT_FOUND' });
    if (!session?.withholdCredential) {
      credential = { username: c.username, domain: c.domain, password: c.password ?? `senha-de-${c.id}` };
    }
  } else {
    if (!isText(b.username) || !isText(b.domain) || !isText(b.password) || typeof b.store !== 'boolean') {
      return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    }
    if (session?.typedCredential) credential = session.typedCredential;
  }
  if (!session) return sendJson(res, 409, { code: 'SESSION_NOT_CONFIGURED' });
  const key = `${ws}/${access.id}`;
  if (b.credentialId === undefined && b.store) {
    pendingStore.set(key, { username: b.username, domain: b.domain, password: b.password });
  } else {
    pendingStore.delete(key);
  }
  const reply = { token: session.token ?? 'connection-token', proxyAddress: session.proxyAddress };
  if (session.alternateShell !== undefined) reply.alternateShell = session.alternateShell;
  if (credential) reply.credential = credential;
  if (session.printing !== undefined) reply.printing = session.printing;
  if (session.fileTransfer !== undefined) reply.fileTransfer = session.fileTransfer;
  return sendJson(res, 200, reply);
}

async function control(req, res, method, pathname, body) {
  if (pathname === '/__control/requests' && method === 'GET') return sendJson(res, 200, recorded);
  if (pathname === '/__control/reset' && method === 'POST') {
    recorded = [];
    scripted = [];
    session = null;
    pendingStore.clear();
    loadFixture();
    return sendEmpty(res, 204);
  }
  const b = parseJsonBody(body);
  if (pathname === '/__control/respond' && method === 'POST') {
    if (!b || !isText(b.path) || !Number.isInteger(b.status)) {
      return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    }
    scripted.push(b);
    return sendEmpty(res, 204);
  }
  if (pathname === '/__control/token' && method === 'POST') {
    if (!b || !isText(b.token)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    acceptedToken = b.token;
    return sendEmpty(res, 204);
  }
  if (pathname === '/__control/session' && method === 'POST') {
    if (!b || !isText(b.proxyAddress)) return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    session = b;
    return sendEmpty(res, 204);
  }
  if (pathname === '/__control/terminal' && method === 'POST') {
    if (!b || !isText(b.proxyAddress) || !isText(b.agentPublicKey)) {
      return sendJson(res, 400, { code: 'INVALID_REQUEST' });
    }
    terminal = b;
    return sendEmpty(res, 204);
  }
  return sendJson(res, 404, { code: 'NOT_FOUND' });
}

function selfSigned() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'service-peer-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-days', '1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  const pair = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

async function handle(req, res) {
  try {
    const body = await readBody(req);
    const pathname = req.url.split('?')[0];
    if (pathname.startsWith('/__control/')) return await control(req, res, req.method, pathname, body);
    const headers = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    recorded.push({
      method: req.method,
      path: req.url,
      headers,
      body: body.toString('utf8'),
      bodyBase64: body.toString('base64'),
      remotePort: req.socket.remotePort,
    });
    const rule = takeScripted(req.method, pathname);
    if (rule) return await sendScripted(res, rule);
    return await api(req, res, req.method, pathname, body);
  } catch (e) {
    if (!res.headersSent) sendJson(res, 500, { code: 'PEER_FAILURE', message: String(e) });
    else res.destroy();
  }
}

const server = process.argv.includes('--tls')
  ? https.createServer(selfSigned(), handle)
  : http.createServer(handle);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});

// Ends with its parent: a closed standard input or a signal stops the peer.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
