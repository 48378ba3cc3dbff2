// A display that goes away while a program opens it: a socket for display number N in front of
// a real X server's socket, relaying each connection until its client's Kth request after the
// connection setup, then closing both sides as a dying X server would.
//   node cut_display.mjs N X_SOCKET K
// Holds the display's lock file while it runs, so no X server takes the number. Prints
// "ready" once it listens, and a line per connection cut on standard error.
import fs from 'node:fs';
import net from 'node:net';

const [number, target, cutAt] = process.argv.slice(2);
const socketPath = `/tmp/.X11-unix/X${number}`;
const lockPath = `/tmp/.X${number}-lock`;
fs.writeFileSync(lockPath, `${String(process.pid).padStart(10)}\n`, { flag: 'wx' });
process.on('exit', () => {
  for (const p of [socketPath, lockPath]) fs.rmSync(p, { force: true });
});
for (const s of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(s, () => process.exit(0));

let connections = 0;
net
  .createServer((client) => {
    const n = ++connections;
    const server = net.connect(target);
    let setUp = false;
    let requests = 0;
    client.on('data', (d) => {
      // The first chunk after the server's setup reply, and each one after, is a request.
      if (setUp && ++requests >= Number(cutAt)) {
        process.stderr.write(`cut connection ${n}\n`);
        client.destroy();
        server.destroy();
        return;
      }
      server.write(d);
    });
    server.on('data', (d) => {
      setUp = true;
      client.write(d);
    });
    for (const [a, b] of [
      [client, server],
      [server, client],
    ]) {
      a.on('error', () => b.destroy());
      a.on('close', () => b.destroy());
    }
  })
  .listen(socketPath, () => console.log('ready'));
