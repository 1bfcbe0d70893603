// A scripted HTTPS endpoint for the update tests. Usage: node stub_server.mjs DIR
// DIR holds server.pem/server.key; each request reads DIR/routes.json afresh:
//   { "/path": { "status": 200, "body": "text" | "file": "/abs/path", "headers": {...} } }
// or a misbehaving answer: { "hang": true } (never answers), { "endless": true } (an endless
// body without a length), { "trickleMs": N } (one byte every N ms, forever), or a "file" with
// "holdAt": N (its first N bytes, the rest once DIR/go exists).
// and is appended to DIR/requests.log as one JSON line {path, headers}. Prints the port.
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
const server = https.createServer(
  { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')) },
  (req, res) => {
    fs.appendFileSync(path.join(dir, 'requests.log'), JSON.stringify({ path: req.url, headers: req.headers }) + '\n');
    let routes = {};
    try {
      routes = JSON.parse(fs.readFileSync(path.join(dir, 'routes.json'), 'utf8'));
    } catch {}
    const r = routes[req.url];
    if (!r) {
      res.writeHead(404);
      res.end();
      return;
    }
    if (r.hang) return;
    if (r.endless || r.trickleMs) {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      const chunk = Buffer.alloc(r.endless ? 65536 : 1, 0x7b);
      const more = () => {
        if (res.destroyed) return;
        if (r.endless) {
          while (res.write(chunk));
          res.once('drain', more);
        } else {
          res.write(chunk);
          setTimeout(more, r.trickleMs);
        }
      };
      res.on('error', () => {});
      more();
      return;
    }
    const body = r.file ? fs.readFileSync(r.file) : Buffer.from(r.body ?? '', 'utf8');
    res.writeHead(r.status ?? 200, { 'content-length': body.length, ...(r.headers ?? {}) });
    if (r.holdAt === undefined) {
      res.end(body);
      return;
    }
    res.on('error', () => {});
    res.write(body.subarray(0, r.holdAt));
    const rest = () => {
      if (res.destroyed) return;
      if (fs.existsSync(path.join(dir, 'go'))) res.end(body.subarray(r.holdAt));
      else setTimeout(rest, 10);
    };
    rest();
  },
);
// Ends with the test program, which holds the other end of standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
