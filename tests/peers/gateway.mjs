// RDCleanPath gateway for the tests. Accepts one WebSocket per client on 127.0.0.1, reads the
// RDCleanPath request (one DER PDU), checks its version, token and destination, connects to the
// RDP server, relays the X.224 connection request, runs its own TLS handshake with the server,
// answers with the X.224 confirm and the server's certificate chain, and then relays bytes
// both ways (WebSocket binary messages <-> TLS). A confirm that refuses the negotiation is
// sent back in a negotiation error (code 2) instead.
//
//   node gateway.mjs --token TOKEN --target HOST:PORT [--destination 127.0.0.1:3389]
//                    [--mode MODE] [--tls-cert FILE --tls-key FILE] [--port N]
//                    [--record FILE] [--next-token TOKEN] [--refuse-after-drop N]
//                    [--count-updates FILE]
//
// With --record it decodes what the client sends after the RDCleanPath exchange, with a
// decoder of its own, and appends one JSON line per client PDU of the connection sequence
// (client data blocks, Client Info, Confirm Active) to FILE.
//
// With --count-updates it counts the whole graphics updates (bitmap updates and surface
// commands, fast-path, the last fragment of a fragmented one) the server sends to the clients,
// and keeps FILE holding the count so far, one line "bitmap B surface S" (the benchmarks read
// it before and after a run).
//
// SIGUSR1 drops every relayed connection at once (both sockets destroyed, no close frame), as a
// broken link would; from then on it accepts --next-token instead of --token, and closes the
// next N connections (--refuse-after-drop) right after their request.
//
// Prints the listening port on its first line of output. With --tls-cert and --tls-key it
// serves wss. The modes make it misbehave:
//   normal            as described above
//   error-http        error PDU: general error, HTTP 403
//   error-wsa         error PDU: general error, WSA 10061
//   error-tls         error PDU: general error, TLS alert 48
//   error-all         error PDU: code 103 with HTTP 502, WSA 10060 and TLS alert 40
//   negotiation       error PDU: code 2 with an X.224 confirm that refuses the negotiation
//   negotiation-bare  error PDU: code 2 without an X.224 confirm
//   close             closes the WebSocket instead of answering
//   refuse-upgrade    answers the WebSocket upgrade with 403
//   silent            accepts TCP and never answers the upgrade
//   empty-chain       response with an empty certificate chain
//   no-chain          response without the certificate chain
//   unused-bits       response whose certificate's public key has unused bits
//   echo-request      sends the request PDU back
//   destination-only  a PDU with a destination and no token
//   noise             normal, with pings and empty messages between the data, and the tail of
//                     the response (the ASCII server address) sent as a text message
//   split             normal, with the response and every server chunk cut into small messages
//   merge             response, and in the same message a TSRequest carrying
//                     STATUS_LOGON_FAILURE; the server is not contacted after the confirm
//   logon-failure     normal until the client's first CredSSP message, which is answered
//                     with a TSRequest carrying STATUS_LOGON_FAILURE instead of the server's
//                     NTLM challenge
import fs from 'node:fs';
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import { WebSocketServer } from 'ws';

const args = parseArgs(process.argv.slice(2));
const TOKEN = args.token ?? 'test-token';
let acceptedToken = TOKEN;
let refuseLeft = 0;
const live = new Set();
process.on('SIGUSR1', () => {
  for (const { ws, server } of live) {
    ws.terminate();
    server.destroy();
  }
  process.stderr.write(`dropped ${live.size}\n`);
  live.clear();
  if (args['next-token']) acceptedToken = args['next-token'];
  refuseLeft = Number(args['refuse-after-drop'] ?? 0);
});
const DESTINATION = args.destination ?? '127.0.0.1:3389';
const MODE = args.mode ?? 'normal';
const [TARGET_HOST, TARGET_PORT] = (args.target ?? '127.0.0.1:3389').split(':');

const VERSION = 3390;
const STATUS_LOGON_FAILURE = 0xc000006d;

function parseArgs(list) {
  const out = {};
  for (let i = 0; i < list.length; i += 2) out[list[i].replace(/^--/, '')] = list[i + 1];
  return out;
}

// ---- DER ----------------------------------------------------------------------------------

function derLength(n) {
  if (n < 0x80) return Buffer.from([n]);
  const bytes = [];
  while (n > 0) {
    bytes.unshift(n & 0xff);
    n = Math.floor(n / 256);
  }
  return Buffer.from([0x80 | bytes.length, ...bytes]);
}

function tlv(tag, content) {
  return Buffer.concat([Buffer.from([tag]), derLength(content.length), content]);
}

function derInteger(value) {
  let v = BigInt(value);
  const bytes = [];
  do {
    bytes.unshift(Number(v & 0xffn));
    v >>= 8n;
  } while (v > 0n);
  if (bytes[0] & 0x80) bytes.unshift(0);
  return tlv(0x02, Buffer.from(bytes));
}

const ctx = (n, inner) => tlv(0xa0 | n, inner);
const seq = (...items) => tlv(0x30, Buffer.concat(items));
const octets = (b) => tlv(0x04, b);
const utf8 = (s) => tlv(0x0c, Buffer.from(s, 'utf8'));

// Reads one TLV; returns null when `buf` does not hold it whole.
function readTlv(buf, pos = 0) {
  if (buf.length < pos + 2) return null;
  const tag = buf[pos];
  let len = buf[pos + 1];
  let header = 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4) throw new Error('bad DER length');
    if (buf.length < pos + 2 + n) return null;
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + buf[pos + 2 + i];
    header += n;
  }
  if (buf.length < pos + header + len) return null;
  return { tag, content: buf.subarray(pos + header, pos + header + len), end: pos + header + len };
}

function readInteger(content) {
  let v = 0n;
  for (const b of content) v = (v << 8n) | BigInt(b);
  return Number(v);
}

// The request's fields, by context tag number.
function decodePdu(buf) {
  const outer = readTlv(buf);
  if (!outer || outer.tag !== 0x30) throw new Error('not an RDCleanPath PDU');
  const fields = {};
  let pos = 0;
  while (pos < outer.content.length) {
    const f = readTlv(outer.content, pos);
    if (!f) throw new Error('truncated field');
    const inner = readTlv(f.content);
    fields[f.tag & 0x1f] = inner.content;
    pos = f.end;
  }
  return {
    version: fields[0] ? readInteger(fields[0]) : undefined,
    destination: fields[2]?.toString('utf8'),
    proxyAuth: fields[3]?.toString('utf8'),
    x224: fields[6],
  };
}

function encodeResponse({ x224, chain, serverAddr, error }) {
  const parts = [ctx(0, derInteger(VERSION))];
  if (error) {
    const e = [ctx(0, derInteger(error.code))];
    if (error.http !== undefined) e.push(ctx(1, derInteger(error.http)));
    if (error.wsa !== undefined) e.push(ctx(2, derInteger(error.wsa)));
    if (error.tls !== undefined) e.push(ctx(3, derInteger(error.tls)));
    parts.push(ctx(1, seq(...e)));
  }
  if (x224) parts.push(ctx(6, octets(x224)));
  if (chain) parts.push(ctx(7, seq(...chain.map(octets))));
  if (serverAddr) parts.push(ctx(9, utf8(serverAddr)));
  return seq(...parts);
}

// TSRequest { version [0], errorCode [4] } as a server sends it to end the authentication.
function tsRequestError(status) {
  return seq(ctx(0, derInteger(6)), ctx(4, derInteger(status)));
}

// X.224 connection confirm: RDP_NEG_RSP selecting CredSSP, or RDP_NEG_FAILURE.
function fakeConfirm(failureCode) {
  const neg = Buffer.alloc(8);
  neg[0] = failureCode ? 0x03 : 0x02;
  neg[2] = 8;
  neg.writeUInt32LE(failureCode ?? 0x2, 4);
  const x224 = Buffer.concat([Buffer.from([6 + neg.length, 0xd0, 0, 0, 0x12, 0x34, 0]), neg]);
  const tpkt = Buffer.from([3, 0, 0, 0]);
  tpkt.writeUInt16BE(4 + x224.length, 2);
  return Buffer.concat([tpkt, x224]);
}

// A certificate whose subjectPublicKey BIT STRING has `unused` unused bits.
function fakeCertificate(unused) {
  const key = tlv(0x03, Buffer.from([unused, 0x30, 0x03, 0x02, 0x01, 0x05]));
  const spki = seq(seq(tlv(0x06, Buffer.from([0x2a, 0x86, 0x48]))), key);
  const tbs = seq(ctx(0, derInteger(2)), derInteger(1), seq(), seq(), seq(), seq(), spki);
  return seq(tbs, seq(), tlv(0x03, Buffer.from([0, 0])));
}

// ---- server side ----------------------------------------------------------------------------

function readTpkt(socket) {
  return new Promise((resolve, reject) => {
    let buf = Buffer.alloc(0);
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length >= 4) {
        const len = buf.readUInt16BE(2);
        if (buf.length >= len) {
          socket.off('data', onData);
          socket.off('error', reject);
          if (buf.length > len) socket.unshift(buf.subarray(len));
          resolve(buf.subarray(0, len));
        }
      }
    };
    socket.on('data', onData);
    socket.on('error', reject);
    socket.on('close', () => reject(new Error('server closed')));
  });
}

function peerChain(tlsSocket) {
  const chain = [];
  let cert = tlsSocket.getPeerCertificate(true);
  const seen = new Set();
  while (cert && cert.raw && !seen.has(cert.fingerprint256)) {
    seen.add(cert.fingerprint256);
    chain.push(cert.raw);
    cert = cert.issuerCertificate;
  }
  return chain;
}

function sendError(ws, error) {
  ws.send(encodeResponse({ error }), { binary: true });
}

function sendNoisy(ws, bytes) {
  ws.ping();
  ws.send(Buffer.alloc(0), { binary: true });
  ws.send(bytes, { binary: true });
  ws.ping();
}

async function handle(ws) {
  const first = await new Promise((resolve) => ws.once('message', (d) => resolve(d)));
  const faults = {
    'error-http': { code: 1, http: 403 },
    'error-wsa': { code: 1, wsa: 10061 },
    'error-tls': { code: 1, tls: 48 },
    'error-all': { code: 103, http: 502, wsa: 10060, tls: 40 },
    'negotiation-bare': { code: 2 },
  };
  if (faults[MODE]) return sendError(ws, faults[MODE]);
  if (MODE === 'close') return ws.close(1000);
  if (MODE === 'echo-request') return ws.send(first, { binary: true });
  if (MODE === 'destination-only') {
    return ws.send(seq(ctx(0, derInteger(VERSION)), ctx(2, utf8(DESTINATION)), ctx(6, octets(fakeConfirm())), ), { binary: true });
  }
  if (MODE === 'negotiation') {
    return ws.send(encodeResponse({ error: { code: 2 }, x224: fakeConfirm(5) }), { binary: true });
  }
  if (['empty-chain', 'no-chain', 'unused-bits'].includes(MODE)) {
    const chain = MODE === 'empty-chain' ? [] : MODE === 'no-chain' ? undefined : [fakeCertificate(3)];
    return ws.send(encodeResponse({ x224: fakeConfirm(), chain, serverAddr: DESTINATION }), { binary: true });
  }

  let req;
  try {
    req = decodePdu(Buffer.from(first));
  } catch {
    return sendError(ws, { code: 1, http: 400 });
  }
  if (req.version !== VERSION || !req.x224) return sendError(ws, { code: 1, http: 400 });
  if (refuseLeft > 0) {
    refuseLeft -= 1;
    process.stderr.write('refused after the drop\n');
    return ws.terminate();
  }
  if (req.proxyAuth !== acceptedToken) return sendError(ws, { code: 1, http: 403 });
  if (req.destination !== DESTINATION) return sendError(ws, { code: 1, http: 400 });

  const tcp = net.connect({ host: TARGET_HOST, port: Number(TARGET_PORT) });
  try {
    await new Promise((resolve, reject) => {
      tcp.once('connect', resolve);
      tcp.once('error', reject);
    });
  } catch {
    return sendError(ws, { code: 1, wsa: 10061 });
  }
  tcp.write(req.x224);
  let confirm;
  try {
    confirm = await readTpkt(tcp);
  } catch {
    tcp.destroy();
    return sendError(ws, { code: 1, wsa: 10054 });
  }
  // RDP_NEG_FAILURE: the server refused every offered protocol; no TLS can follow.
  if (confirm.length >= 19 && confirm[11] === 0x03) {
    tcp.destroy();
    return ws.send(encodeResponse({ error: { code: 2 }, x224: confirm }), { binary: true });
  }
  const server = tls.connect({ socket: tcp, rejectUnauthorized: false });
  try {
    await new Promise((resolve, reject) => {
      server.once('secureConnect', resolve);
      server.once('error', reject);
    });
  } catch {
    tcp.destroy();
    return sendError(ws, { code: 1, tls: 40 });
  }
  const chain = peerChain(server);
  const response = encodeResponse({ x224: confirm, chain, serverAddr: `${TARGET_HOST}:${TARGET_PORT}` });

  if (MODE === 'merge') {
    server.destroy();
    return ws.send(Buffer.concat([response, tsRequestError(STATUS_LOGON_FAILURE)]), { binary: true });
  }
  if (MODE === 'noise') {
    // The server address is plain ASCII, so the tail of the PDU is valid UTF-8 text.
    const addr = `${TARGET_HOST}:${TARGET_PORT}`;
    const cut = response.length - addr.length;
    sendNoisy(ws, response.subarray(0, cut));
    ws.send(response.subarray(cut).toString('latin1'), { binary: false });
    ws.ping();
  } else if (MODE === 'split') {
    for (let i = 0; i < response.length; i += 7) ws.send(response.subarray(i, i + 7), { binary: true });
  } else {
    ws.send(response, { binary: true });
  }

  let intercepted = false;
  const recorder = args.record ? new ClientRecorder(args.record) : null;
  ws.on('message', (data) => {
    if (recorder) recorder.push(Buffer.from(data));
    if (MODE === 'logon-failure' && !intercepted) {
      intercepted = true;
      ws.send(tsRequestError(STATUS_LOGON_FAILURE), { binary: true });
      return;
    }
    server.write(Buffer.from(data));
  });
  const stream = updateCounter ? updateCounter.stream() : null;
  server.on('data', (d) => {
    if (stream) stream.push(d);
    if (MODE === 'noise') sendNoisy(ws, d);
    else if (MODE === 'split') for (let i = 0; i < d.length; i += 5) ws.send(d.subarray(i, i + 5), { binary: true });
    else ws.send(d, { binary: true });
  });
  const relay = { ws, server };
  live.add(relay);
  server.on('close', () => ws.close(1000));
  server.on('error', () => ws.close(1011));
  ws.on('close', () => {
    live.delete(relay);
    server.destroy();
  });
}

// ---- server update counter -------------------------------------------------------------------

// Length of the PDU at the front of b: CredSSP (DER), TPKT or fast-path; 0 while unknown.
function pduLength(b) {
  if (b.length < 2) return 0;
  if (b[0] === 0x30) {
    if (b[1] < 0x80) return 2 + b[1];
    const k = b[1] & 0x7f;
    if (b.length < 2 + k) return 0;
    let len = 0;
    for (let i = 0; i < k; i++) len = len * 256 + b[2 + i];
    return 2 + k + len;
  }
  if (b[0] === 0x03) return b.length < 4 ? 0 : b.readUInt16BE(2);
  if (b[1] & 0x80) return b.length < 3 ? 0 : ((b[1] & 0x7f) << 8) | b[2];
  return b[1];
}

const FASTPATH_UPDATETYPE_BITMAP = 0x1;
const FASTPATH_UPDATETYPE_SURFCMDS = 0x4;
const FASTPATH_FRAGMENT_SINGLE = 0;
const FASTPATH_FRAGMENT_LAST = 2;
const FASTPATH_OUTPUT_COMPRESSION_USED = 0x2;
const FASTPATH_OUTPUT_ENCRYPTED = 0x2;

class UpdateCounter {
  constructor(file) {
    this.file = file;
    this.bitmap = 0;
    this.surface = 0;
    this.save();
  }

  // Whole or not at all for a reader: written beside and renamed.
  save() {
    fs.writeFileSync(`${this.file}.new`, `bitmap ${this.bitmap} surface ${this.surface}\n`);
    fs.renameSync(`${this.file}.new`, this.file);
  }

  // One relayed connection's server-to-client bytes. A PDU that cannot be whole (every one
  // the server sends is at most 64 KiB) means the stream was not understood: counting stops.
  stream() {
    let buf = Buffer.alloc(0);
    let lost = false;
    return {
      push: (data) => {
        if (lost) return;
        buf = buf.length ? Buffer.concat([buf, data]) : data;
        let changed = false;
        for (;;) {
          const n = pduLength(buf);
          if ((n === 0 && buf.length > 0x10000) || n > 0x10000) {
            lost = true;
            process.stderr.write('update counter: stream not understood, counting stopped\n');
            break;
          }
          if (n === 0 || buf.length < n) break;
          if (buf[0] !== 0x30 && buf[0] !== 0x03) changed = this.fastPath(buf.subarray(0, n)) || changed;
          buf = buf.subarray(n);
        }
        if (changed) this.save();
      },
    };
  }

  // The updates of one fast-path output PDU; encrypted ones (standard RDP security) are not
  // readable here and not counted.
  fastPath(pdu) {
    if ((pdu[0] & 0x3) !== 0 || (pdu[0] >> 6) & FASTPATH_OUTPUT_ENCRYPTED) return false;
    let at = pdu[1] & 0x80 ? 3 : 2;
    let counted = false;
    while (at < pdu.length) {
      const header = pdu[at++];
      const code = header & 0x0f;
      const fragment = (header >> 4) & 0x3;
      if ((header >> 6) & FASTPATH_OUTPUT_COMPRESSION_USED) at += 1;
      if (at + 2 > pdu.length) return counted;
      const size = pdu.readUInt16LE(at);
      at += 2 + size;
      if (fragment !== FASTPATH_FRAGMENT_SINGLE && fragment !== FASTPATH_FRAGMENT_LAST) continue;
      if (code === FASTPATH_UPDATETYPE_BITMAP) this.bitmap += 1;
      else if (code === FASTPATH_UPDATETYPE_SURFCMDS) this.surface += 1;
      else continue;
      counted = true;
    }
    return counted;
  }
}

const updateCounter = args['count-updates'] ? new UpdateCounter(args['count-updates']) : null;

// ---- client PDU recorder ---------------------------------------------------------------------

class ClientRecorder {
  constructor(file) {
    this.file = file;
    this.buf = Buffer.alloc(0);
  }

  push(data) {
    this.buf = Buffer.concat([this.buf, data]);
    for (;;) {
      const n = this.wholeLength();
      if (n === 0 || this.buf.length < n) return;
      const pdu = this.buf.subarray(0, n);
      this.buf = this.buf.subarray(n);
      try {
        if (pdu[0] === 0x03) this.tpkt(pdu);
      } catch (e) {
        this.write({ type: 'undecodable', error: String(e) });
      }
    }
  }

  wholeLength() {
    return pduLength(this.buf);
  }

  write(record) {
    fs.appendFileSync(this.file, JSON.stringify(record) + '\n');
  }

  tpkt(pdu) {
    const mcs = pdu.subarray(7); // TPKT (4) and X.224 data (3)
    if (mcs[0] === 0x7f && mcs[1] === 0x65) return this.connectInitial(mcs);
    if (mcs[0] >> 2 !== 25) return; // only Send Data Request carries more
    let p = 6;
    let len = mcs[p++];
    if (len & 0x80) len = ((len & 0x3f) << 8) | mcs[p++];
    const payload = mcs.subarray(p, p + len);
    const channel = mcs.readUInt16BE(3);
    const flags = payload.readUInt16LE(0);
    if (flags & 0x0040) return this.clientInfo(payload.subarray(4));
    const pduType = payload.readUInt16LE(2) & 0x0f;
    if (pduType === 3) return this.confirmActive(payload);
    if (pduType === 7) this.write({ type: 'shareData', channel, pduType2: payload[14] });
  }

  connectInitial(mcs) {
    const at = mcs.indexOf(Buffer.from('Duca'));
    let p = at + 4;
    let len = mcs[p++];
    if (len & 0x80) len = ((len & 0x3f) << 8) | mcs[p++];
    const blocks = mcs.subarray(p, p + len);
    const out = { type: 'clientData' };
    for (let q = 0; q + 4 <= blocks.length;) {
      const type = blocks.readUInt16LE(q);
      const size = blocks.readUInt16LE(q + 2);
      const d = blocks.subarray(q + 4, q + size);
      if (type === 0xc001) {
        out.core = {
          version: d.readUInt32LE(0),
          desktopWidth: d.readUInt16LE(4),
          desktopHeight: d.readUInt16LE(6),
          keyboardLayout: d.readUInt32LE(12),
          clientBuild: d.readUInt32LE(16),
          clientName: utf16z(d.subarray(20, 52)),
          keyboardType: d.readUInt32LE(52),
          keyboardSubType: d.readUInt32LE(56),
          keyboardFunctionKey: d.readUInt32LE(60),
          imeFileName: utf16z(d.subarray(64, 128)),
          highColorDepth: d.readUInt16LE(136),
          supportedColorDepths: d.readUInt16LE(138),
          earlyCapabilityFlags: d.readUInt16LE(140),
          clientDigProductId: utf16z(d.subarray(142, 206)),
          connectionType: d[206],
          serverSelectedProtocol: d.readUInt32LE(208),
          desktopScaleFactor: d.length >= 230 ? d.readUInt32LE(222) : null,
        };
      } else if (type === 0xc002) {
        out.security = { encryptionMethods: d.readUInt32LE(0) };
      } else if (type === 0xc003) {
        const count = d.readUInt32LE(0);
        out.channels = [];
        for (let i = 0; i < count; i++) {
          const name = d.subarray(4 + 12 * i, 12 + 12 * i);
          out.channels.push(name.subarray(0, name.indexOf(0) < 0 ? 8 : name.indexOf(0)).toString('latin1'));
        }
      } else if (type === 0xc004) {
        out.cluster = { flags: d.readUInt32LE(0) };
      }
      q += size;
    }
    this.write(out);
  }

  clientInfo(d) {
    const flags = d.readUInt32LE(4);
    const cb = [8, 10, 12, 14, 16].map((o) => d.readUInt16LE(o));
    let p = 18;
    const texts = cb.map((n) => {
      const t = d.subarray(p, p + n).toString('utf16le');
      p += n + 2;
      return t;
    });
    const family = d.readUInt16LE(p);
    const cbAddress = d.readUInt16LE(p + 2);
    const address = utf16z(d.subarray(p + 4, p + 4 + cbAddress));
    p += 4 + cbAddress;
    const cbDir = d.readUInt16LE(p);
    const clientDir = utf16z(d.subarray(p + 2, p + 2 + cbDir));
    p += 2 + cbDir;
    const timeZone = d.subarray(p, p + 172);
    p += 172 + 4;
    this.write({
      type: 'clientInfo', flags, domain: texts[0], userName: texts[1], passwordLength: cb[2],
      alternateShell: texts[3], workingDir: texts[4], addressFamily: family, clientAddress: address,
      clientDir, timeZoneEmpty: timeZone.every((x) => x === 0), performanceFlags: d.readUInt32LE(p),
    });
  }

  confirmActive(d) {
    const lengthSource = d.readUInt16LE(12);
    let p = 16 + lengthSource;
    const count = d.readUInt16LE(p);
    p += 4;
    const out = { type: 'confirmActive', capabilityTypes: [] };
    for (let i = 0; i < count; i++) {
      const type = d.readUInt16LE(p);
      const size = d.readUInt16LE(p + 2);
      const c = d.subarray(p + 4, p + size);
      out.capabilityTypes.push(type);
      if (type === 1) out.general = { osMajorType: c.readUInt16LE(0), extraFlags: c.readUInt16LE(10) };
      if (type === 2) {
        out.bitmap = {
          preferredBitsPerPixel: c.readUInt16LE(0), desktopWidth: c.readUInt16LE(8),
          desktopHeight: c.readUInt16LE(10), drawingFlags: c[19],
        };
      }
      if (type === 13) out.input = { inputFlags: c.readUInt16LE(0), keyboardLayout: c.readUInt32LE(4) };
      if (type === 8) out.pointer = { colorPointerCacheSize: c.readUInt16LE(2) };
      p += size;
    }
    this.write(out);
  }
}

function utf16z(b) {
  const s = b.toString('utf16le');
  const z = s.indexOf('\0');
  return z < 0 ? s : s.slice(0, z);
}

const wsServer = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
});

const httpServer = args['tls-cert']
  ? https.createServer({ cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) })
  : http.createServer();

httpServer.on('upgrade', (request, socket, head) => {
  process.stderr.write(`upgrade ${request.url} host=${request.headers.host} origin=${request.headers.origin} ` +
    `authorization=${request.headers.authorization ? 'yes' : 'no'} ua=${request.headers['user-agent'] ?? '-'}\n`);
  if (MODE === 'silent') return; // holds the socket open, never answers
  if (MODE === 'refuse-upgrade') {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  if (request.headers.origin !== 'tarnhollow-desktop://app' || request.headers.authorization) {
    socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  wsServer.handleUpgrade(request, socket, head, (ws) => {
    handle(ws).catch((e) => {
      process.stderr.write(`gateway: ${e.stack}\n`);
      ws.close(1011);
    });
  });
});

httpServer.listen(Number(args.port ?? 0), '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
