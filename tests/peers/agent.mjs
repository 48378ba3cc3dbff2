#!/usr/bin/env node
// Test peer: the service's terminal gateway and a device agent in one process.
//
// Listens on 127.0.0.1 (a free port unless --port is given), plain WebSocket or TLS with
// --tls-cert/--tls-key. Per connection it reads the raw token and HELLO, derives the frame keys
// from its private key, the client's point and the grant's jti, answers HELLO and then serves
// sealed frames: a command (`sh -c`, or on a pseudo-terminal with tty) with its standard input,
// output, error and exit status, or an interactive shell on a pseudo-terminal with Resize.
// It checks masking (the WebSocket layer refuses unmasked client frames), counters and the
// authenticated type byte, and can misbehave on purpose with --fault.
//
// Standard output: first one JSON line {"ready":true,"port":N,"agentPublicKey":"..."}, then one
// JSON line per event ({"event":"hello"|"exec"|"data"|"resize"|"ping"|"pong"|"stdin_eof"|
// "closed"|"error", ...}).
//
// Options:
//   --port N                 listen on this port (default: a free one)
//   --private-key HEX        the agent's P-256 scalar (default: a fresh key)
//   --token TEXT             the raw token to expect (default: any)
//   --tls-cert F --tls-key F serve wss with this certificate
//   --reject-credential V    a sealedCredential equal to V ends with Control LOGON_FAILED
//   --control JSON           send this Control payload and stop (see --control-after-confirm)
//   --control-after-confirm  send --control after ExecConfirmed instead of right after Exec
//   --fault NAME             double_confirm | counter_gap | altered_type | text_message |
//                            oversized_length | split_frames | merged_frames |
//                            close_before_hello | close_after_hello | never_close | hello_err |
//                            no_confirm | stderr_in_shell | ping
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { spawn, execFile } from 'node:child_process';
import { WebSocketServer } from 'ws';
import {
  p256, grantJti, deriveKeys, sealBody, openBody, frame, plainFrame, FrameReader,
  T, FROM_CLIENT, FROM_AGENT, MAX_DATA, MAX_JSON,
} from './terminal-proto.mjs';

const FAULTS = new Set([
  'double_confirm', 'counter_gap', 'altered_type', 'text_message', 'oversized_length',
  'split_frames', 'merged_frames', 'close_before_hello', 'close_after_hello', 'never_close',
  'hello_err', 'no_confirm', 'stderr_in_shell', 'ping',
]);

function parseArgs(argv) {
  const o = { faults: new Set() };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--port': o.port = Number(val()); break;
      case '--private-key': o.privateKey = Buffer.from(val(), 'hex'); break;
      case '--token': o.token = val(); break;
      case '--tls-cert': o.tlsCert = val(); break;
      case '--tls-key': o.tlsKey = val(); break;
      case '--reject-credential': o.rejectCredential = val(); break;
      case '--control': o.control = Buffer.from(val(), 'utf8'); break;
      case '--control-after-confirm': o.controlAfterConfirm = true; break;
      case '--fault': {
        const f = val();
        if (!FAULTS.has(f)) throw new Error(`unknown fault ${f}`);
        o.faults.add(f);
        break;
      }
      default: throw new Error(`unknown option ${a}`);
    }
  }
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const agentKey = p256(opts.privateKey);
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const has = (f) => opts.faults.has(f);

function serve(ws, req) {
  let phase = 'token';
  let keys = null;
  let sendCounter = has('counter_gap') ? 1 : 0;
  let recvCounter = 0n;
  let sealedSent = 0;
  let child = null;
  let ptyFile = null;
  let ended = false;
  const reader = new FrameReader();
  const pending = [];

  emit({ event: 'connection', origin: req.headers.origin ?? null, url: req.url });

  // Every outgoing binary message goes through here so the framing faults apply to all.
  function out(buf) {
    if (ws.readyState !== ws.OPEN) return;
    if (has('merged_frames')) {
      pending.push(buf);
      if (pending.length === 1) setImmediate(() => ws.send(Buffer.concat(pending.splice(0)), { binary: true }));
    } else if (has('split_frames') && buf.length >= 3) {
      // The first piece ends inside the length field.
      const cuts = [2, Math.max(3, Math.floor(buf.length / 2)), buf.length];
      let from = 0;
      for (const to of cuts) {
        if (to > from) ws.send(buf.subarray(from, to), { binary: true });
        from = to;
      }
    } else {
      ws.send(buf, { binary: true });
    }
  }

  function sendSealed(type, payload = Buffer.alloc(0)) {
    const body = sealBody(keys.a2c, FROM_AGENT, type, sendCounter++, payload);
    if (has('altered_type') && sealedSent === 0) body[0] = type === T.Data ? T.Stderr : T.Data;
    sealedSent++;
    out(frame(body));
  }

  function sendOutput(type, bytes) {
    for (let i = 0; i < bytes.length; i += MAX_DATA) sendSealed(type, bytes.subarray(i, i + MAX_DATA));
  }

  function finish(controlPayload) {
    if (ended) return;
    ended = true;
    sendSealed(T.Control, controlPayload);
    if (has('never_close')) {
      // Stop reading: the client's close is never seen, so never answered.
      setImmediate(() => ws.pause());
    }
  }

  function protocolError(text, code = 1008) {
    emit({ event: 'error', text });
    if (child) child.kill('SIGKILL');
    ws.close(code, text.slice(0, 100));
  }

  function startCommand(req) {
    const env = { ...process.env, TERM: req.term };
    child = req.tty
      ? spawn('script', ['-qfec', req.command, '/dev/null'], { env, stdio: 'pipe' })
      : spawn('sh', ['-c', req.command], { env, stdio: 'pipe' });
    wireChild();
  }

  function startShell(req) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-pty-'));
    ptyFile = path.join(dir, 'tty');
    const cols = Number.isInteger(req.cols) ? req.cols : 80;
    const rows = Number.isInteger(req.rows) ? req.rows : 24;
    const inner = `stty cols ${cols} rows ${rows} 2>/dev/null; tty > '${ptyFile}'; exec sh -i`;
    const env = { ...process.env, TERM: req.term, PS1: '$ ', ENV: '' };
    child = spawn('script', ['-qfec', inner, '/dev/null'], { env, stdio: 'pipe', cwd: os.tmpdir() });
    wireChild();
    if (has('stderr_in_shell')) sendSealed(T.Stderr, Buffer.from('stderr\n'));
  }

  function wireChild() {
    child.stdin.on('error', () => {});
    child.stdout.on('data', (b) => sendOutput(T.Data, b));
    child.stderr.on('data', (b) => sendOutput(T.Stderr, b));
    child.on('error', (e) => finish(Buffer.from(JSON.stringify({ code: 'SPAWN_FAILED', error: e.message }))));
    child.on('close', (code, signal) => {
      const exit = code ?? 128 + (os.constants.signals[signal] ?? 0);
      emit({ event: 'exit', exit });
      finish(Buffer.from(JSON.stringify({ exit, code: '' })));
    });
  }

  // Applies a terminal size, resolving once `stty` has finished. A resize that arrives before
  // the shell has written its tty name waits for it, so no later frame overtakes the size.
  async function resize(cols, rows) {
    if (!ptyFile || !Number.isInteger(cols) || !Number.isInteger(rows)) return;
    const deadline = Date.now() + 30000;
    let dev = '';
    for (;;) {
      try {
        const text = fs.readFileSync(ptyFile, 'utf8');
        if (text.endsWith('\n')) {
          dev = text.trim();
          break;
        }
      } catch {
        // Not written yet.
      }
      if (Date.now() > deadline || !child || child.exitCode !== null) return;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    if (!dev.startsWith('/dev/')) return;
    await new Promise((resolve) =>
      execFile('stty', ['-F', dev, 'cols', String(cols), 'rows', String(rows)], () => resolve()),
    );
  }

  function onExec(payload) {
    const text = payload.toString('utf8');
    const req = JSON.parse(text);
    emit({ event: 'exec', keys: Object.keys(req), request: req, raw: text });
    if (opts.rejectCredential !== undefined && req.sealedCredential === opts.rejectCredential) {
      finish(Buffer.from('{"code":"LOGON_FAILED"}'));
      return;
    }
    if (opts.control && !opts.controlAfterConfirm) {
      finish(opts.control);
      return;
    }
    if (typeof req.command === 'string') {
      if (!has('no_confirm')) sendSealed(T.ExecConfirmed);
      if (has('double_confirm')) sendSealed(T.ExecConfirmed);
      if (has('ping')) sendSealed(T.Ping);
      if (opts.control) {
        finish(opts.control);
        return;
      }
      startCommand(req);
    } else {
      if (has('ping')) sendSealed(T.Ping);
      if (opts.control) {
        finish(opts.control);
        return;
      }
      startShell(req);
    }
  }

  async function onSealed(body) {
    let f;
    try {
      if (body.length < 25) throw new Error('truncated sealed body');
      const counter = body.readBigUInt64BE(1);
      if (counter !== recvCounter) throw new Error(`counter ${counter}, expected ${recvCounter}`);
      recvCounter++;
      f = openBody(keys.c2a, FROM_CLIENT, body);
    } catch (e) {
      protocolError(`sealed frame refused: ${e.message}`);
      return false;
    }
    if (f.counter === 0n && f.type !== T.Exec) {
      protocolError(`first sealed frame has type ${f.type}, not Exec`);
      return false;
    }
    switch (f.type) {
      case T.Exec:
        if (f.counter !== 0n) {
          protocolError('second Exec');
          return false;
        }
        onExec(f.payload);
        break;
      case T.Data:
        emit({ event: 'data', bytes: f.payload.length, counter: Number(f.counter) });
        if (child && child.stdin.writable && !child.stdin.write(f.payload)) {
          // A command that reads slowly holds the client back, as a device's would: nothing
          // more is read from the connection until its input has room again.
          ws.pause();
          await new Promise((resolve) => {
            const done = () => {
              child.stdin.off('drain', done);
              child.stdin.off('close', done);
              child.stdin.off('error', done);
              resolve();
            };
            child.stdin.on('drain', done);
            child.stdin.on('close', done);
            child.stdin.on('error', done);
          });
          ws.resume();
        }
        break;
      case T.Resize: {
        const r = JSON.parse(f.payload.toString('utf8'));
        emit({ event: 'resize', cols: r.cols, rows: r.rows, raw: f.payload.toString('utf8') });
        await resize(r.cols, r.rows);
        break;
      }
      case T.Ping:
        emit({ event: 'ping', counter: Number(f.counter) });
        sendSealed(T.Pong);
        break;
      case T.Pong:
        emit({ event: 'pong', counter: Number(f.counter) });
        break;
      case T.StdinEof:
        emit({ event: 'stdin_eof', counter: Number(f.counter) });
        if (child) child.stdin.end();
        break;
      default:
        protocolError(`unexpected frame type ${f.type} from the client`);
        return false;
    }
    return true;
  }

  function onHello(body) {
    if (body.length > MAX_JSON) throw new Error('HELLO above the JSON limit');
    const text = body.toString('utf8');
    const hello = JSON.parse(text);
    if (hello.v !== 1 || typeof hello.grant !== 'string' || typeof hello.bpk !== 'string') {
      throw new Error(`bad HELLO ${text}`);
    }
    const jti = grantJti(hello.grant);
    const bpk = Buffer.from(hello.bpk, 'base64');
    if (bpk.length !== 65 || bpk.toString('base64') !== hello.bpk) throw new Error('bad bpk');
    keys = deriveKeys(agentKey.ecdh.computeSecret(bpk), jti);
    emit({ event: 'hello', keys: Object.keys(hello), length: body.length, jti, raw: text });

    if (has('close_before_hello')) {
      ws.close(4000, 'bye');
      return false;
    }
    if (has('hello_err')) {
      out(plainFrame({ code: 'DENIED' }));
      return false;
    }
    out(plainFrame({ v: 1 }));
    if (has('close_after_hello')) {
      ws.close(1000);
      return false;
    }
    if (has('text_message')) ws.send('not a frame');
    if (has('oversized_length')) {
      const len = Buffer.alloc(4);
      len.writeUInt32BE(32794);
      out(len);
    }
    return true;
  }

  async function onMessage(data, isBinary) {
    if (ended && has('never_close')) return true;
    if (!isBinary) {
      protocolError('text message from the client', 1003);
      return false;
    }
    try {
      if (phase === 'token') {
        const token = data.toString('utf8');
        if (opts.token !== undefined && token !== opts.token) {
          protocolError('token refused', 4001);
          return false;
        }
        emit({ event: 'token', length: data.length });
        phase = 'hello';
        return true;
      }
      const bodies = reader.push(data);
      for (const body of bodies) {
        if (phase === 'hello') {
          if (!onHello(body)) {
            phase = 'done';
            return false;
          }
          phase = 'session';
        } else if (phase === 'session') {
          if (!(await onSealed(body))) return false;
        }
      }
    } catch (e) {
      protocolError(e.message);
      return false;
    }
    return true;
  }

  // Messages are handled one at a time and in order: a frame that waits (a resize being
  // applied) holds back the frames behind it.
  const inbox = [];
  let draining = false;
  async function drain() {
    if (draining) return;
    draining = true;
    while (inbox.length > 0) {
      const [data, isBinary] = inbox.shift();
      await onMessage(data, isBinary);
    }
    draining = false;
  }
  ws.on('message', (data, isBinary) => {
    inbox.push([data, isBinary]);
    drain();
  });

  ws.on('error', (e) => emit({ event: 'error', text: e.message }));
  ws.on('close', (code, reason) => {
    emit({ event: 'closed', code, reason: reason.toString() });
    if (child && child.exitCode === null) child.kill('SIGKILL');
    if (ptyFile) fs.rm(path.dirname(ptyFile), { recursive: true, force: true }, () => {});
  });
}

let server;
let wss;
if (opts.tlsCert) {
  server = https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) });
  wss = new WebSocketServer({ server });
} else {
  server = null;
  wss = new WebSocketServer({ host: '127.0.0.1', port: opts.port ?? 0 });
}
wss.on('connection', serve);

const ready = (port) => emit({ ready: true, port, agentPublicKey: agentKey.publicKey.toString('base64') });
if (server) {
  server.listen(opts.port ?? 0, '127.0.0.1', () => ready(server.address().port));
} else {
  wss.on('listening', () => ready(wss.address().port));
}

process.on('SIGTERM', () => process.exit(0));
// A broken standard output (the test ended) must not leave the peer running.
process.stdout.on('error', () => process.exit(0));
