// Identity provider peer: an oidc-provider realm laid out like the one the desktop programs
// sign in to.
//
//   node idp.mjs [--realm NAME] [--port N]
//
// Listens on 127.0.0.1 only and prints "port <N>" on standard output when
// ready. The issuer is http://127.0.0.1:<port>/realms/<NAME> ("tarnhollow" by default) with
// the endpoints under <issuer>/protocol/openid-connect/: auth, token, logout, certs (JWKS),
// userinfo, token/introspect, revoke. One public client "tarnhollow-desktop": authorization
// code with PKCE S256, any port of a loopback redirect to /callback, DPoP-bound tokens, an
// offline refresh token. A renewal answers a new refresh token and the one it was given stays
// valid, as in the realm the programs are made for. Token replies carry "session_state"
// (the realm session, one per sign-in). Access tokens are ES256 JWTs for the audience
// "tarnhollow-api" with "cnf.jkt", checkable with the certs endpoint.
//
// The login form (at <issuer>/login-actions/<uid>) accepts the test user below.
//
// Test controls (JSON, same port):
//   POST /_test/switches   {"nonce": "off"|"required"|"always", "refuseCode": bool,
//                           "refuseRefresh": bool, "logout": "ok"|"refuse", "rotate": bool,
//                           "accessTokenTTL": seconds, "tokenDelayMs": N}
//     nonce "required": a proof without a valid nonce gets 400 use_dpop_nonce with a
//     DPoP-Nonce header; "always": every token request gets that, with a new nonce each time.
//     refuseCode / refuseRefresh: the grant gets 400 invalid_grant. logout "refuse": 400.
//     rotate true: a provider that revokes reused refresh tokens: a renewal uses up the refresh
//     token it was given, and a used-up token presented again ends the whole grant.
//     accessTokenTTL: the lifetime of the access tokens issued from now on (300 s by default).
//     tokenDelayMs: token requests wait that long before they are handled (each is recorded
//     at once), so that tests can make renewals overlap.
//   POST /_test/replies    {"endpoint": "token"|"logout", "status": N, "headers": {...},
//                           "body": "..."} queues one canned reply for that endpoint
//   GET  /_test/events     every token and logout request received, in order
//   POST /_test/reset      switches off, queues and events emptied
import { randomBytes, generateKeyPairSync } from 'node:crypto';
import http from 'node:http';
import { parseArgs } from 'node:util';

import { decodeProof, verifyProof } from './dpop.mjs';

// The library's notices about a development set-up (and a Node release it prefers) would
// only clutter the test output; IDP_DEBUG keeps them.
if (!process.env.IDP_DEBUG) {
  for (const name of ['info', 'warn']) {
    const original = console[name].bind(console);
    console[name] = (first, ...rest) => {
      if (typeof first === 'string' && first.startsWith('oidc-provider ')) return;
      original(first, ...rest);
    };
  }
}
const { default: Provider, errors } = await import('oidc-provider');

export const TEST_USER = Object.freeze({
  username: 'ana',
  password: 'senha-de-teste',
  email: 'ana@exemplo.test',
  name: 'Ana Teste',
});
const CLIENT_ID = 'tarnhollow-desktop';
const API_RESOURCE = 'urn:tarnhollow:api';
const API_AUDIENCE = 'tarnhollow-api';

const { values: opts } = parseArgs({
  options: { realm: { type: 'string', default: 'tarnhollow' }, port: { type: 'string', default: '0' } },
});
const realmPath = `/realms/${opts.realm}`;
const oidcPath = `${realmPath}/protocol/openid-connect`;

const DEFAULT_SWITCHES = Object.freeze({
  nonce: 'off', refuseCode: false, refuseRefresh: false, logout: 'ok', rotate: false,
  accessTokenTTL: 300, tokenDelayMs: 0,
});
const switches = { ...DEFAULT_SWITCHES };
const canned = { token: [], logout: [] };
const events = [];
const seenLogoutJtis = new Set();

function resetControls() {
  Object.assign(switches, DEFAULT_SWITCHES);
  canned.token.length = 0;
  canned.logout.length = 0;
  events.length = 0;
}

function signingKeys() {
  const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  const ec = generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
  return { keys: [{ ...rsa, alg: 'RS256', use: 'sig', kid: 'rs' }, { ...ec, alg: 'ES256', use: 'sig', kid: 'es' }] };
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJson(res, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, {
    ...(text ? { 'content-type': 'application/json' } : {}),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(text);
}

function sendCanned(res, reply) {
  res.writeHead(reply.status ?? 200, reply.headers ?? {});
  res.end(reply.body ?? '');
}

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function loginPage(uid, message) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Entrar</title></head><body>
${message ? `<p class="erro">${escapeHtml(message)}</p>` : ''}
<form method="post" action="${realmPath}/login-actions/${escapeHtml(uid)}/login">
<input name="username" autocomplete="username"><input name="password" type="password">
<button type="submit">Entrar</button></form></body></html>`;
}

const server = http.createServer();
await new Promise((resolve) => server.listen(Number(opts.port), '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}${realmPath}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: CLIENT_ID,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: ['http://127.0.0.1/callback'],
    dpop_bound_access_tokens: true,
  }],
  jwks: signingKeys(),
  scopes: ['openid', 'offline_access', 'organization:*'],
  claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
  findAccount: (ctx, id) => (id === TEST_USER.username ? {
    accountId: id,
    claims: () => ({ sub: id, email: TEST_USER.email, name: TEST_USER.name }),
  } : undefined),
  pkce: { required: () => true },
  rotateRefreshToken: () => switches.rotate === true,
  routes: {
    authorization: '/protocol/openid-connect/auth',
    token: '/protocol/openid-connect/token',
    jwks: '/protocol/openid-connect/certs',
    userinfo: '/protocol/openid-connect/userinfo',
    introspection: '/protocol/openid-connect/token/introspect',
    revocation: '/protocol/openid-connect/revoke',
    end_session: '/protocol/openid-connect/session/end',
  },
  interactions: { url: (ctx, interaction) => `${realmPath}/login-actions/${interaction.uid}` },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
    introspection: { enabled: true },
    dPoP: {
      enabled: true,
      nonceSecret: randomBytes(32),
      requireNonce: () => switches.nonce === 'required',
    },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => API_RESOURCE,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, resource) => {
        if (resource !== API_RESOURCE) throw new errors.InvalidTarget();
        return {
          scope: 'organization:*',
          audience: API_AUDIENCE,
          accessTokenFormat: 'jwt',
          accessTokenTTL: switches.accessTokenTTL,
          jwt: { sign: { alg: 'ES256' } },
        };
      },
    },
  },
  ttl: {
    AccessToken: 300,
    AuthorizationCode: 60,
    IdToken: 300,
    Interaction: 600,
    Session: 86400,
    Grant: 86400 * 30,
    RefreshToken: 86400 * 30,
  },
});

// A refresh token like `rt` (same grant, key binding and scope), saved as a new token.
function refreshTokenLike(rt, client) {
  const fresh = new provider.RefreshToken({
    accountId: rt.accountId,
    acr: rt.acr,
    amr: rt.amr,
    authTime: rt.authTime,
    claims: rt.claims,
    client,
    expiresWithSession: rt.expiresWithSession,
    iiat: rt.iiat,
    grantId: rt.grantId,
    gty: rt.gty,
    nonce: rt.nonce,
    resource: rt.resource,
    scope: rt.scope,
    sessionUid: rt.sessionUid,
    sid: rt.sid,
    jkt: rt.jkt,
  });
  return fresh.save();
}

// Token replies name the realm session like the real realm does; a renewal that does not
// rotate still answers a new refresh token, the one sent staying valid.
provider.use(async (ctx, next) => {
  await next();
  if (ctx.oidc?.route === 'token' && ctx.status === 200 && ctx.body?.access_token) {
    const source = ctx.oidc.entities.AuthorizationCode ?? ctx.oidc.entities.RefreshToken;
    if (source?.grantId) ctx.body.session_state = source.grantId;
    const sent = ctx.oidc.entities.RefreshToken;
    if (ctx.oidc.params?.grant_type === 'refresh_token' && !ctx.oidc.entities.RotatedRefreshToken
        && sent) {
      ctx.body.refresh_token = await refreshTokenLike(sent, ctx.oidc.client);
    }
  }
});

if (process.env.IDP_DEBUG) {
  for (const name of ['grant.error', 'server_error', 'authorization.error', 'end_session.error']) {
    provider.on(name, (ctx, err) => console.error(name, err.message, err.error_detail ?? '', err.cause?.message ?? ''));
  }
}

const callProvider = provider.callback();

async function handleToken(req, res, url) {
  const raw = await readBody(req);
  const form = new URLSearchParams(raw.toString('utf8'));
  const proof = req.headers.dpop;
  const event = {
    endpoint: 'token',
    grant_type: form.get('grant_type'),
    body: raw.toString('utf8'),
    dpop: proof ? decodeProof(proof) ?? { undecodable: true } : undefined,
  };
  events.push(event);
  res.on('finish', () => { event.status = res.statusCode; });
  if (switches.tokenDelayMs > 0) {
    await new Promise((resolve) => { setTimeout(resolve, switches.tokenDelayMs); });
  }

  const reply = canned.token.shift();
  if (reply) return sendCanned(res, reply);
  if (switches.nonce === 'always') {
    return sendJson(res, 400, {
      error: 'use_dpop_nonce',
      error_description: 'Authorization server requires nonce in DPoP proof',
    }, { 'DPoP-Nonce': randomBytes(12).toString('base64url') });
  }
  if ((switches.refuseCode && event.grant_type === 'authorization_code')
      || (switches.refuseRefresh && event.grant_type === 'refresh_token')) {
    return sendJson(res, 400, {
      error: 'invalid_grant',
      error_description: event.grant_type === 'refresh_token' ? 'Token is not active' : 'Code not valid',
    });
  }
  // The provider reads a body that is already here.
  req.body = raw;
  req.originalUrl = req.url;
  req.url = req.url.slice(realmPath.length);
  return callProvider(req, res);
}

async function handleLogout(req, res) {
  const raw = await readBody(req);
  const form = new URLSearchParams(raw.toString('utf8'));
  const proof = req.headers.dpop;
  const event = {
    endpoint: 'logout',
    body: raw.toString('utf8'),
    dpop: proof ? decodeProof(proof) ?? { undecodable: true } : undefined,
  };
  events.push(event);
  res.on('finish', () => { event.status = res.statusCode; });

  const reply = canned.logout.shift();
  if (reply) return sendCanned(res, reply);
  if (switches.logout === 'refuse') {
    return sendJson(res, 400, { error: 'invalid_request', error_description: 'logout refused' });
  }
  if (form.get('client_id') !== CLIENT_ID) {
    return sendJson(res, 401, { error: 'unauthorized_client', error_description: 'Invalid client' });
  }
  const token = form.get('refresh_token');
  const rt = token ? await provider.RefreshToken.find(token) : undefined;
  if (!rt || !rt.isValid || rt.clientId !== CLIENT_ID) {
    return sendJson(res, 400, { error: 'invalid_grant', error_description: 'Invalid refresh token' });
  }
  try {
    const checked = verifyProof(proof, {
      htm: 'POST', htu: `${issuer}/protocol/openid-connect/logout`, seenJtis: seenLogoutJtis,
    });
    if (rt.jkt && checked.jkt !== rt.jkt) throw new Error('proof key is not the token key');
  } catch (e) {
    event.proof_error = e.message;
    return sendJson(res, 400, { error: 'invalid_dpop_proof', error_description: e.message });
  }
  const { grantId } = rt;
  await provider.RefreshToken.revokeByGrantId(grantId);
  await provider.AccessToken.revokeByGrantId(grantId);
  const grant = await provider.Grant.find(grantId);
  if (grant) await grant.destroy();
  event.ended_session = grantId;
  res.writeHead(204, { 'cache-control': 'no-store' });
  return res.end();
}

async function handleInteraction(req, res, url) {
  const rest = url.pathname.slice(`${realmPath}/login-actions/`.length);
  const [uid, action] = rest.split('/');
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) {
    res.writeHead(400, { 'content-type': 'text/plain; charset=utf-8' });
    return res.end('interação desconhecida');
  }
  if (req.method === 'GET' && action === undefined) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(loginPage(uid));
  }
  if (req.method === 'POST' && action === 'login') {
    const form = new URLSearchParams((await readBody(req)).toString('utf8'));
    if (form.get('username') !== TEST_USER.username || form.get('password') !== TEST_USER.password) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(loginPage(uid, 'Usuário ou senha inválidos.'));
    }
    // A first-party client: the realm asks for no consent.
    const grant = new provider.Grant({ accountId: TEST_USER.username, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope ?? 'openid');
    grant.addResourceScope(API_RESOURCE, 'organization:*');
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, {
      login: { accountId: TEST_USER.username },
      consent: { grantId },
    }, { mergeWithLastSubmission: false });
  }
  res.writeHead(404);
  return res.end();
}

async function handleControl(req, res, url) {
  if (req.method === 'GET' && url.pathname === '/_test/events') return sendJson(res, 200, events);
  if (req.method !== 'POST') return sendJson(res, 405, { error: 'method' });
  const text = (await readBody(req)).toString('utf8');
  const body = text ? JSON.parse(text) : {};
  if (url.pathname === '/_test/switches') {
    for (const key of Object.keys(body)) {
      if (!(key in switches)) return sendJson(res, 400, { error: `unknown switch ${key}` });
    }
    Object.assign(switches, body);
    return sendJson(res, 200, switches);
  }
  if (url.pathname === '/_test/replies') {
    if (!(body.endpoint in canned)) return sendJson(res, 400, { error: 'endpoint' });
    canned[body.endpoint].push(body);
    return sendJson(res, 200, { queued: canned[body.endpoint].length });
  }
  if (url.pathname === '/_test/reset') {
    resetControls();
    return sendJson(res, 200, switches);
  }
  return sendJson(res, 404, { error: 'not found' });
}

server.on('request', async (req, res) => {
  try {
    const url = new URL(req.url, issuer);
    if (url.pathname.startsWith('/_test/')) return await handleControl(req, res, url);
    if (url.pathname === `${oidcPath}/token` && req.method === 'POST') {
      return await handleToken(req, res, url);
    }
    if (url.pathname === `${oidcPath}/logout` && req.method === 'POST') {
      return await handleLogout(req, res);
    }
    if (url.pathname.startsWith(`${realmPath}/login-actions/`)) {
      return await handleInteraction(req, res, url);
    }
    if (url.pathname === `${oidcPath}/auth`) {
      // The realm grants offline access without asking for consent; the provider library keeps
      // offline_access only with prompt=consent, which the sign-in never sends.
      const scopes = (url.searchParams.get('scope') ?? '').split(' ');
      if (scopes.includes('offline_access') && !url.searchParams.has('prompt')) {
        url.searchParams.append('prompt', 'consent');
        req.url = `${url.pathname}${url.search}`;
      }
    }
    if (url.pathname === realmPath || url.pathname.startsWith(`${realmPath}/`)) {
      req.originalUrl = req.url;
      req.url = req.url.slice(realmPath.length) || '/';
      return callProvider(req, res);
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    return res.end('not found');
  } catch (e) {
    if (!res.headersSent) {
      res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
    }
    return res.end(`idp peer: ${e.message}`);
  }
});

process.stdout.write(`port ${port}\n`);
// Ends with the test that started it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
