// The /obs relay with node ws peers and raw sockets: compression, subprotocol
// lines, OBS's first bytes, the page's 101 answer and the session count.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { test } from 'node:test';
import WebSocket, { WebSocketServer } from 'ws';

import {
  HOST, PORT, PAGE_ORIGIN, RawPeer, acceptKey, changeLine, clientFrame, serverFrame, startProgram,
  withDeadline,
} from './kelvane.mjs';

const PROTOCOLS = ['obswebsocket.json', 'obswebsocket.msgpack'];

// A fake OBS on node ws that negotiates permessage-deflate and one protocol.
async function fakeObs(t, host = HOST) {
  const connections = [];
  const waiting = [];
  const server = new WebSocketServer({
    host,
    port: 0,
    perMessageDeflate: { threshold: 0 },
    maxPayload: 0,
    handleProtocols: (protocols) => protocols.values().next().value ?? false,
  });
  server.on('connection', (ws, req) => {
    const conn = { ws, req, messages: [], closed: new Promise((r) => ws.once('close', () => r())) };
    ws.on('message', (data, isBinary) => conn.messages.push({ data, isBinary }));
    connections.push(conn);
    for (const w of waiting.splice(0)) w();
  });
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => new Promise((resolve) => {
    for (const c of server.clients) c.terminate();
    server.close(() => resolve());
  }));
  return {
    port: server.address().port,
    connections,
    async nth(i) {
      await withDeadline(new Promise((resolve) => {
        const check = () => (connections.length > i ? resolve() : waiting.push(check));
        check();
      }), 10000, `OBS connection ${i + 1}`);
      return connections[i];
    },
  };
}

function obsUrl(port, host = HOST) {
  return `ws://${HOST}:${PORT}/obs?host=${encodeURIComponent(host)}&port=${port}`;
}

function openPage(t, url, { origin = PAGE_ORIGIN, protocols = PROTOCOLS, createConnection } = {}) {
  const ws = new WebSocket(url, protocols, { origin, perMessageDeflate: true, maxPayload: 0, createConnection });
  const messages = [];
  const waiting = [];
  ws.on('message', (data, isBinary) => {
    messages.push({ data, isBinary });
    for (const w of waiting.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
  t.after(() => ws.terminate());
  return {
    ws,
    closed,
    opened: withDeadline(new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
      ws.once('close', (code, reason) => reject(new Error(`closed before opening: ${code} ${reason}`)));
    }), 10000, 'page open'),
    async next() {
      await withDeadline(new Promise((resolve) => {
        const check = () => (messages.length > 0 ? resolve() : waiting.push(check));
        check();
      }), 10000, 'page message');
      return messages.shift();
    },
  };
}

// The count-th message that this OBS connection has received.
async function messageFrom(conn, count) {
  let listener;
  try {
    await withDeadline(new Promise((resolve) => {
      listener = () => conn.messages.length >= count && resolve();
      conn.ws.on('message', listener);
      listener();
    }), 10000, `OBS message ${count}`);
  } finally {
    conn.ws.off('message', listener);
  }
  return conn.messages[count - 1];
}

test('compressed messages pass unchanged both ways', { timeout: 60000 }, async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const obs = await fakeObs(t);
  let pageSocket;
  const page = openPage(t, obsUrl(obs.port), {
    createConnection: (options) => (pageSocket = net.createConnection(options)),
  });
  await page.opened;
  const conn = await obs.nth(0);

  assert.match(page.ws.extensions, /^permessage-deflate/);
  assert.match(conn.ws.extensions, /^permessage-deflate/);
  assert.equal(page.ws.protocol, 'obswebsocket.json');
  assert.equal(conn.ws.protocol, 'obswebsocket.json');

  // Large and very compressible: only compressed frames fit the bytes on the wire.
  const big = JSON.stringify(Array.from({ length: 60000 }, (_, i) => ({ requestType: 'GetSceneList', id: i % 7 })));
  assert.ok(big.length > 2_000_000);

  page.ws.send(big);
  const atObs = await messageFrom(conn, 1);
  assert.equal(atObs.isBinary, false);
  assert.equal(atObs.data.toString(), big);

  const readBefore = pageSocket.bytesRead;
  conn.ws.send(big);
  const atPage = await page.next();
  assert.equal(atPage.data.toString(), big);
  assert.ok(pageSocket.bytesRead - readBefore < big.length / 10,
    `the page read ${pageSocket.bytesRead - readBefore} bytes for a ${big.length}-byte message`);

  const binary = randomBytes(300000);
  page.ws.send(binary);
  const binAtObs = await messageFrom(conn, 2);
  assert.equal(binAtObs.isBinary, true);
  assert.deepEqual(binAtObs.data, binary);
});

test('the page handshake reaches OBS as sent: two protocol lines in order, then early bytes', { timeout: 30000 }, async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const obs = await fakeObs(t);
  const key = randomBytes(16).toString('base64');
  const page = await RawPeer.connect();
  t.after(() => page.close());
  // A first frame in the same write as the request must reach OBS after the handshake.
  page.socket.write(Buffer.concat([Buffer.from(
    `GET /obs?host=127.0.0.1&port=${obs.port}&extra=1 HTTP/1.1\r\n` +
    `Host: ${HOST}:${PORT}\r\n` +
    'Upgrade: websocket\r\n' +
    'Connection: Upgrade\r\n' +
    `Sec-WebSocket-Key: ${key}\r\n` +
    'Sec-WebSocket-Version: 13\r\n' +
    'Sec-WebSocket-Protocol: obswebsocket.msgpack\r\n' +
    'User-Agent: raw test page\r\n' +
    'Sec-WebSocket-Protocol: obswebsocket.json\r\n' +
    `Origin: ${PAGE_ORIGIN}\r\n` +
    'Cookie: secret=1\r\n' +
    '\r\n'), clientFrame(1, 'sent with the handshake')]));
  const conn = await obs.nth(0);
  // Only the handshake's own headers are carried, in a fixed order, path "/".
  assert.equal(conn.req.url, '/');
  assert.deepEqual(conn.req.rawHeaders, [
    'Host', `127.0.0.1:${obs.port}`,
    'Upgrade', 'websocket',
    'Connection', 'Upgrade',
    'Sec-WebSocket-Key', key,
    'Sec-WebSocket-Version', '13',
    'Sec-WebSocket-Protocol', 'obswebsocket.msgpack',
    'Sec-WebSocket-Protocol', 'obswebsocket.json',
  ]);

  // The page's 101: OBS's fields, canonical names, sorted by name.
  const head = await page.readHead();
  assert.equal(head,
    'HTTP/1.1 101 Switching Protocols\r\n' +
    'Connection: Upgrade\r\n' +
    `Sec-Websocket-Accept: ${acceptKey(key)}\r\n` +
    'Sec-Websocket-Protocol: obswebsocket.msgpack\r\n' +
    'Upgrade: websocket\r\n' +
    '\r\n');
  assert.equal((await messageFrom(conn, 1)).data.toString(), 'sent with the handshake');
});

// A raw OBS that answers the handshake and sends its first message in one write.
async function eagerObs(t, extraFields) {
  const server = net.createServer((socket) => {
    let buf = '';
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (buf.includes('\r\n\r\n')) return;
      buf += chunk.toString('latin1');
      if (!buf.includes('\r\n\r\n')) return;
      const key = /^Sec-WebSocket-Key: (.*)$/mi.exec(buf)[1].trim();
      socket.write(Buffer.concat([
        Buffer.from('HTTP/1.1 101 Switching Protocols\r\n' +
          'upgrade: websocket\r\n' +
          'CONNECTION: Upgrade\r\n' +
          `sec-websocket-accept: ${acceptKey(key)}\r\n` +
          extraFields +
          '\r\n', 'latin1'),
        serverFrame(1, '{"op":0,"d":{"obsWebSocketVersion":"5.0.0"}}'),
      ]));
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, HOST, resolve));
  t.after(() => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  }));
  return server.address().port;
}

test("OBS's first message sent with its 101 reaches the page right after the answer", { timeout: 30000 }, async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const hello = '{"op":0,"d":{"obsWebSocketVersion":"5.0.0"}}';

  await t.test('exact bytes at a raw page', async () => {
    const port = await eagerObs(t, 'x-obs-note: first\r\nX-OBS-NOTE: second\r\nA-Field: a\r\n');
    const key = randomBytes(16).toString('base64');
    const page = await RawPeer.connect();
    t.after(() => page.close());
    page.socket.write(`GET /obs?host=127.0.0.1&port=${port} HTTP/1.1\r\nHost: x\r\n` +
      `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\n` +
      `Sec-WebSocket-Version: 13\r\nOrigin: ${PAGE_ORIGIN}\r\n\r\n`);
    const head = await page.readHead();
    assert.equal(head,
      'HTTP/1.1 101 Switching Protocols\r\n' +
      'A-Field: a\r\n' +
      'Connection: Upgrade\r\n' +
      `Sec-Websocket-Accept: ${acceptKey(key)}\r\n` +
      'Upgrade: websocket\r\n' +
      'X-Obs-Note: first\r\n' +
      'X-Obs-Note: second\r\n' +
      '\r\n');
    const frame = serverFrame(1, hello);
    await page.waitFor((d) => d.length >= frame.length, 'first frame');
    assert.deepEqual(page.data, frame);
  });

  await t.test('message event at a ws page', async () => {
    const port = await eagerObs(t, '');
    const page = openPage(t, obsUrl(port), { protocols: [] });
    await page.opened;
    const first = await page.next();
    assert.equal(first.isBinary, false);
    assert.equal(first.data.toString(), hello);
  });
});

test('session count through the headless log: two pages in turn', { timeout: 30000 }, async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const obs = await fakeObs(t);
  const address = `127.0.0.1:${obs.port}`;
  const originA = PAGE_ORIGIN;
  const originB = 'http://127.0.0.1:5173';

  const a = openPage(t, obsUrl(obs.port), { origin: originA });
  await a.opened;
  let at = await program.waitForLine(changeLine(1, address, originA));
  const b = openPage(t, obsUrl(obs.port), { origin: originB });
  await b.opened;
  at = await program.waitForLine(changeLine(2, address, originB), { from: at + 1 });
  const obsA = await obs.nth(0);
  const obsB = await obs.nth(1);

  // The page leaving ends its session on the OBS side too.
  a.ws.close(1000);
  await withDeadline(obsA.closed, 10000, 'OBS side of page A closed');
  at = await program.waitForLine(changeLine(1, address, originA), { from: at + 1 });

  // The other session is untouched.
  b.ws.send('still here');
  assert.equal((await messageFrom(obsB, 1)).data.toString(), 'still here');

  b.ws.close(1000);
  await withDeadline(obsB.closed, 10000, 'OBS side of page B closed');
  at = await program.waitForLine(changeLine(0, address, originB), { from: at + 1 });
  assert.equal(program.lines.length, at + 1, program.lines.join('\n'));
});
