// The panel client library (clients/js) in node against the real program:
// detection, two synced FilesClients (save, conflict, delete, disk changes,
// reconnect), and every /obs refusal read through classifyClose.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import WebSocket, { WebSocketServer } from 'ws';
import OBSWebSocket from 'obs-websocket-js';

import { FilesClient, classifyClose, compareVersions, detect, obsRelayUrl } from '../../clients/js/kelvane-connector.js';
import { APP_VERSION, closedPort, HOST, PAGE_ORIGIN, PORT, startProgram, withDeadline } from './kelvane.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const PROFILES = 'Kelvane Overlay Profiles';
const REFUSED_ORIGIN = 'https://panel.example.com';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const version = (text) => createHash('sha256').update(text).digest().subarray(0, 8).toString('hex');

// node's fetch and ws know no page: the Origin a browser would send is set here.
function wsFrom(origin) {
  return class extends WebSocket {
    constructor(url, protocols) { super(url, protocols, { origin }); }
  };
}
const PageWS = wsFrom(PAGE_ORIGIN);

async function until(check, what, timeout = 10000) {
  for (const end = Date.now() + timeout; ;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what}: not within ${timeout} ms`);
    await sleep(25);
  }
}

function nextEvent(target, type, what = type, timeout = 10000) {
  return withDeadline(new Promise((resolve) => {
    target.addEventListener(type, (ev) => resolve(ev.detail), { once: true });
  }), timeout, what);
}

function sharedFolder(t) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-client-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const dir = path.join(base, 'shared');
  const root = path.join(dir, PROFILES);
  fs.mkdirSync(root, { recursive: true });
  return { dir, root, file: (rel) => path.join(root, ...rel.split('/')) };
}

// Whole at once: no folder check sees it half written.
function putFile(folder, rel, text) {
  const target = folder.file(rel);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const staging = path.join(folder.dir, '.staging');
  fs.writeFileSync(staging, text);
  fs.renameSync(staging, target);
}

async function program(t, folder) {
  const p = await startProgram(...(folder ? ['--folder', folder.dir] : []));
  t.after(() => p.stop());
  return p;
}

async function syncedClient(t, options = {}) {
  const client = new FilesClient({ WebSocket: PageWS, minReconnectMs: 100, maxReconnectMs: 400, ...options });
  t.after(() => client.close());
  const synced = nextEvent(client, 'sync', 'first snapshot');
  client.connect();
  await synced;
  return client;
}

// A loopback server on `port` that answers every HTTP request, never a WebSocket upgrade.
async function plainHttp(t, port = 0) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<h1>Some other program</h1>\n');
  });
  server.on('upgrade', (req, socket) => socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n'));
  await new Promise((resolve) => server.listen(port, HOST, resolve));
  t.after(() => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }));
  return server.address().port;
}

test('the package is the program\'s version and packs with its module, types, README and CHANGELOG', () => {
  const cmake = fs.readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8');
  const programVersion = /project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(cmake)?.[1];
  const pkg = JSON.parse(fs.readFileSync(path.join(repo, 'clients/js/package.json'), 'utf8'));
  assert.equal(pkg.version, programVersion);
  const [packed] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'],
    { cwd: path.join(repo, 'clients/js'), encoding: 'utf8', env: { ...process.env, npm_config_loglevel: 'silent' } }));
  assert.equal(packed.version, programVersion);
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
    ['CHANGELOG.md', 'README.md', 'kelvane-connector.d.ts', 'kelvane-connector.js', 'package.json']);
});

test('the README\'s example runs as it stands against the program', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'show/lower-third.json', '{"title":"Hello","color":"red"}');
  await program(t, folder);
  const readme = fs.readFileSync(path.join(repo, 'clients/js/README.md'), 'utf8');
  const [, code] = /```js\n([\s\S]*?)```/.exec(readme);
  // Only where the modules come from changes: this repository instead of npm.
  const script = path.join(folder.dir, '..', 'panel.mjs');
  fs.writeFileSync(script, code
    .replace("from 'ws'", `from '${import.meta.resolve('ws')}'`)
    .replace("from 'kelvane-overlay-connector'", `from '${new URL('../../clients/js/kelvane-connector.js', import.meta.url)}'`));
  const out = execFileSync(process.execPath, [script], { encoding: 'utf8', timeout: 30000 });
  assert.match(out, /^Kelvane Overlay Connector is running\.$/m);
  assert.match(out, /^state: live$/m);
  assert.match(out, new RegExp(`^1 profiles in ${folder.dir}$`, 'm'));
  assert.match(out, /status: 'wrote'/);
  assert.deepEqual(JSON.parse(fs.readFileSync(folder.file('show/lower-third.json'), 'utf8')), { title: 'Welcome', color: 'red' });
});

test('detect tells each situation on the port apart', async (t) => {
  const cases = [
    { name: 'nothing listens', setup: async () => {}, expected: { status: 'not-running' } },
    { name: 'another program answers HTTP', setup: (t) => plainHttp(t, PORT), expected: { status: 'other-program' } },
    { name: 'the program, this page allowed', setup: (t) => program(t), expected: { status: 'running', version: APP_VERSION } },
    {
      name: 'the program, this page refused', setup: (t) => program(t), ws: wsFrom(REFUSED_ORIGIN),
      expected: { status: 'not-allowed', version: APP_VERSION },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      await c.setup(t);
      const found = await detect({ WebSocket: c.ws ?? PageWS, timeoutMs: 3000 });
      assert.deepEqual({ status: found.status, ...(found.version !== undefined && { version: found.version }) }, c.expected);
      assert.equal(found.address, `${HOST}:${PORT}`);
      assert.ok(found.message.length > 0);
    });
  }
  await t.test('not running, with the page\'s download address', async () => {
    const found = await detect({ WebSocket: PageWS, timeoutMs: 3000, downloadUrl: 'https://example.com/get' });
    assert.equal(found.status, 'not-running');
    assert.equal(found.downloadUrl, 'https://example.com/get');
    assert.match(found.message, /download it from https:\/\/example\.com\/get\./);
  });
});

test('two synced clients: a save reaches the other, and each holds the new version', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'show/lower-third.json', '{"title":"Hello"}');
  await program(t, folder);
  const a = await syncedClient(t);
  const b = await syncedClient(t);
  assert.equal(a.folder.state, 'ok');
  assert.equal(a.folder.path, folder.dir);
  assert.deepEqual(b.profile('show/lower-third.json'), { v: version('{"title":"Hello"}'), data: { title: 'Hello' } });

  const edit = a.open('show/lower-third.json');
  edit.data.title = 'Welcome';
  assert.deepEqual(a.profile('show/lower-third.json').data, { title: 'Hello' }, 'the editor has a copy');
  const changed = nextEvent(b, 'changed');
  const result = await edit.save();
  const text = '{"title":"Welcome"}';
  assert.deepEqual(result, { status: 'wrote', path: 'show/lower-third.json', v: version(text) });
  assert.deepEqual(await changed, { path: 'show/lower-third.json', v: version(text), data: { title: 'Welcome' } });
  assert.equal(fs.readFileSync(folder.file('show/lower-third.json'), 'utf8'), text);
  for (const client of [a, b]) {
    assert.deepEqual(client.profile('show/lower-third.json'), { v: version(text), data: { title: 'Welcome' } });
  }
  assert.equal(edit.v, version(text), 'the next save is based on what this editor wrote');

  const created = await a.create('show/new.json', [1, 2]);
  assert.deepEqual(created, { status: 'wrote', path: 'show/new.json', v: version('[1,2]') });
  await until(() => b.profile('show/new.json'), 'the other client gets the new file');
});

test('a save based on what the editor loaded never overwrites another panel\'s save', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'show/scene.json', '{"a":1,"b":1}');
  await program(t, folder);
  const a = await syncedClient(t);
  const b = await syncedClient(t);
  const editA = a.open('show/scene.json');
  const editB = b.open('show/scene.json');

  editA.data.a = 2;
  const seen = nextEvent(b, 'changed');
  assert.equal((await editA.save()).status, 'wrote');
  await seen; // B now holds A's version: a save based on it would overwrite A's edit
  assert.deepEqual(b.profile('show/scene.json').data, { a: 2, b: 1 });

  editB.data.b = 2;
  const conflict = await editB.save();
  assert.deepEqual(conflict, { status: 'conflict', path: 'show/scene.json', v: version('{"a":2,"b":1}'), data: { a: 2, b: 1 } });
  assert.equal(fs.readFileSync(folder.file('show/scene.json'), 'utf8'), '{"a":2,"b":1}', 'nothing overwritten');
  assert.equal(editB.v, version('{"a":1,"b":1}'), 'a conflict leaves the editor on what it loaded');

  // The editor merges both edits and saves on the version the conflict showed.
  editB.rebase(conflict);
  const seenByA = nextEvent(a, 'changed');
  assert.equal((await editB.save({ ...conflict.data, b: 2 })).status, 'wrote');
  assert.deepEqual((await seenByA).data, { a: 2, b: 2 });
  assert.equal(fs.readFileSync(folder.file('show/scene.json'), 'utf8'), '{"a":2,"b":2}');

  // save() without a base is refused before anything is sent: it would have to guess one.
  await assert.rejects(b.save('show/scene.json', { b: 3 }), TypeError);
  await assert.rejects(b.save('show/scene.json', undefined, { base: null }), TypeError);
  // A create of a file that exists is a conflict carrying it.
  assert.deepEqual(await a.create('show/scene.json', {}),
    { status: 'conflict', path: 'show/scene.json', v: version('{"a":2,"b":2}'), data: { a: 2, b: 2 } });
  assert.deepEqual(await a.save('notes.txt', {}, { base: null }), { status: 'error', path: 'notes.txt', error: 'Not a profile file' });
});

test('no content is never a delete: save, create and Edit.save refuse null and undefined; only remove() deletes', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'g/kept.json', '{"n":1}');
  await program(t, folder);
  const a = await syncedClient(t);
  const b = await syncedClient(t);
  const base = version('{"n":1}');
  const heard = [];
  b.addEventListener('changed', (e) => heard.push(e.detail));
  const cases = [
    ['save(path, null)', () => a.save('g/kept.json', null, { base })],
    ['save(path, undefined)', () => a.save('g/kept.json', undefined, { base })],
    ['create(path, null)', () => a.create('g/new.json', null)],
    ['create(path, undefined)', () => a.create('g/new.json', undefined)],
    ['Edit.save(null)', () => a.open('g/kept.json').save(null)],
    ['Edit.save(undefined)', () => a.open('g/kept.json').save(undefined)],
    // open() of a file that does not exist holds null: a plain save must not delete or write "null".
    ['Edit.save() of a new file', () => a.open('g/new.json').save()],
  ];
  for (const [name, call] of cases) {
    await assert.rejects(call(), (err) => err instanceof TypeError && /remove\(\)/.test(err.message), name);
  }
  assert.equal(fs.readFileSync(folder.file('g/kept.json'), 'utf8'), '{"n":1}');
  assert.equal(fs.existsSync(folder.file('g/new.json')), false);

  // The same new-file editor, given content, creates it; remove() deletes it.
  const edit = a.open('g/new.json');
  edit.data = { made: true };
  assert.equal((await edit.save()).status, 'wrote');
  assert.equal(fs.readFileSync(folder.file('g/new.json'), 'utf8'), '{"made":true}');
  assert.deepEqual(await edit.remove(), { status: 'wrote', path: 'g/new.json', v: null });
  assert.equal(fs.existsSync(folder.file('g/new.json')), false);
  await until(() => heard.some((c) => c.path === 'g/new.json' && c.v === null), 'the other client hears of the delete');
  assert.equal(heard.some((c) => c.path === 'g/kept.json'), false, 'nothing reached the other client for the kept file');
});

test('a conflict that shows a newer version moves the held list with a changed event, and marks the editor outdated', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'g/x.json', '{"a":1,"b":1}');
  await program(t, folder);
  const client = await syncedClient(t);
  const edit = client.open('g/x.json');
  assert.equal(edit.outdated, false);
  // Another program saves; the conflict may come before the folder's own change notice.
  putFile(folder, 'g/x.json', '{"a":2,"b":1}');
  const moved = nextEvent(client, 'changed', 'the change, by the folder or by the conflict');
  edit.data.b = 2;
  // The program checks the disk right before it writes: a conflict either way.
  const result = await edit.save();
  assert.deepEqual(result, { status: 'conflict', path: 'g/x.json', v: version('{"a":2,"b":1}'), data: { a: 2, b: 1 } });
  assert.deepEqual(await moved, { path: 'g/x.json', v: version('{"a":2,"b":1}'), data: { a: 2, b: 1 } });
  assert.deepEqual(client.profile('g/x.json'), { v: version('{"a":2,"b":1}'), data: { a: 2, b: 1 } });
  assert.equal(edit.outdated, true);

  // The three-way merge: what was loaded, mine, the disk's.
  assert.deepEqual([edit.loaded, edit.data, result.data], [{ a: 1, b: 1 }, { a: 1, b: 2 }, { a: 2, b: 1 }]);
  const merged = { ...result.data, b: edit.data.b };
  edit.rebase(result);
  assert.equal(edit.outdated, false);
  assert.deepEqual(edit.loaded, { a: 2, b: 1 });
  assert.equal((await edit.save(merged)).status, 'wrote');
  assert.equal(fs.readFileSync(folder.file('g/x.json'), 'utf8'), '{"a":2,"b":2}');

  // "Take theirs": content and version from the conflict.
  putFile(folder, 'g/x.json', '{"a":3}');
  await until(() => edit.outdated, 'the editor sees the disk moved');
  edit.data = { mine: true };
  const again = await edit.save();
  assert.equal(again.status, 'conflict');
  edit.take(again);
  assert.deepEqual([edit.data, edit.loaded, edit.v, edit.outdated], [{ a: 3 }, { a: 3 }, version('{"a":3}'), false]);
});

test('deletes: with the loaded base the file goes for every client; with an old base nothing happens', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'g/x.json', '1');
  await program(t, folder);
  const a = await syncedClient(t);
  const b = await syncedClient(t);
  const old = a.open('g/x.json');
  assert.equal((await a.save('g/x.json', 2, { base: old.v })).status, 'wrote');
  assert.deepEqual(await old.remove(), { status: 'conflict', path: 'g/x.json', v: version('2'), data: 2 });
  assert.ok(fs.existsSync(folder.file('g/x.json')));
  await until(() => b.profile('g/x.json')?.v === version('2'), 'the other client has the save');

  const gone = nextEvent(b, 'changed');
  assert.deepEqual(await a.open('g/x.json').remove(), { status: 'wrote', path: 'g/x.json', v: null });
  assert.deepEqual(await gone, { path: 'g/x.json', v: null, data: null });
  assert.equal(a.profiles.has('g/x.json'), false);
  assert.equal(b.profiles.has('g/x.json'), false);
  assert.equal(fs.existsSync(folder.file('g/x.json')), false);
});

test('files changed and removed on disk by another program reach the client', async (t) => {
  const folder = sharedFolder(t);
  await program(t, folder);
  const client = await syncedClient(t);
  assert.equal(client.profiles.size, 0);
  putFile(folder, 'show/from-disk.json', '{"by":"another program"}');
  assert.deepEqual(await nextEvent(client, 'changed', 'the new file'),
    { path: 'show/from-disk.json', v: version('{"by":"another program"}'), data: { by: 'another program' } });
  fs.rmSync(folder.file('show/from-disk.json'));
  assert.deepEqual(await nextEvent(client, 'changed', 'the removal'), { path: 'show/from-disk.json', v: null, data: null });
  assert.equal(client.profiles.size, 0);

  // Damaged on disk: the program keeps its last valid content, and so does
  // the client, though a save meets a conflict with nulls.
  putFile(folder, 'show/damaged.json', '{"n":1}');
  await nextEvent(client, 'changed', 'the file to damage');
  const edit = client.open('show/damaged.json');
  putFile(folder, 'show/damaged.json', '{"n":');
  edit.data.n = 2;
  assert.deepEqual(await edit.save(), { status: 'conflict', path: 'show/damaged.json', v: null, data: null });
  assert.deepEqual(client.profile('show/damaged.json'), { v: version('{"n":1}'), data: { n: 1 } });
});

test('a folder that goes missing keeps the profiles, marked stale, until it is back', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'g/kept.json', '"kept"');
  await program(t, folder);
  const client = await syncedClient(t);
  const away = `${folder.dir}-away`;
  fs.renameSync(folder.dir, away);
  t.after(() => fs.rmSync(away, { recursive: true, force: true }));
  await until(() => client.folder.state === 'missing', 'the folder message with "missing"');
  assert.equal(client.synced, false);
  assert.equal(client.stale, true);
  assert.deepEqual(client.profile('g/kept.json'), { v: version('"kept"'), data: 'kept' });
  assert.equal((await client.save('g/kept.json', 'new', { base: version('"kept"') })).error, "The shared folder can't be reached");

  const back = nextEvent(client, 'sync', 'the snapshot once the folder is back');
  fs.renameSync(away, folder.dir);
  await back;
  assert.deepEqual([client.folder.state, client.synced, client.stale], ['ok', true, false]);
});

test('after the program restarts the client reconnects by itself and re-syncs', async (t) => {
  const folder = sharedFolder(t);
  putFile(folder, 'g/before.json', '"before"');
  const first = await program(t, folder);
  const client = await syncedClient(t);
  const closed = nextEvent(client, 'closed');
  await first.stop();
  // The program says goodbye as it quits: told apart from a lost connection.
  const { code, reason, kind } = await closed;
  assert.deepEqual({ code, reason, kind }, { code: 1001, reason: 'going away', kind: 'program-quit' });
  assert.equal(client.connected, false);
  assert.equal(client.stale, true);
  assert.deepEqual(await client.create('g/while-down.json', 1), { status: 'error', path: 'g/while-down.json', error: 'Not connected' });

  putFile(folder, 'g/written-while-down.json', '{"late":true}');
  fs.rmSync(folder.file('g/before.json'));
  const resynced = nextEvent(client, 'sync', 'the snapshot after the restart', 20000);
  await program(t, folder);
  const { profiles } = await resynced;
  assert.deepEqual([...profiles], [['g/written-while-down.json', { v: version('{"late":true}'), data: { late: true } }]]);
  assert.deepEqual([client.connected, client.synced, client.stale], [true, true, false]);
});

// A broken "program" on a loopback port: it sends a folder message and a
// snapshot, then never answers a write. The real program always answers.
async function silentPeer(t) {
  const server = new WebSocketServer({ host: HOST, port: 0 });
  const hellos = [];
  const sockets = [];
  server.on('connection', (ws) => {
    sockets.push(ws);
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.op !== 'hello') return;
      hellos.push(msg);
      ws.send('{"op":"folder","path":"/x","picker":false,"picking":false,"state":"ok"}');
      ws.send('{"op":"all","files":{"g/a.json":{"v":"0123456789abcdef","data":1}}}');
    });
  });
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => new Promise((resolve) => {
    for (const c of server.clients) c.terminate();
    server.close(() => resolve());
  }));
  return { address: `${HOST}:${server.address().port}`, hellos, sockets };
}

test('an unanswered write times out; one in flight when the connection drops is lost, then it re-syncs', async (t) => {
  const peer = await silentPeer(t);
  const client = await syncedClient(t, { address: peer.address, requestTimeoutMs: 300 });
  assert.deepEqual(peer.hellos, [{ op: 'hello', sync: true }]);
  assert.deepEqual(await client.save('g/a.json', 2, { base: '0123456789abcdef' }),
    { status: 'error', path: 'g/a.json', error: 'Timed out' });

  const slow = new FilesClient({ WebSocket: PageWS, address: peer.address, requestTimeoutMs: 60000, minReconnectMs: 100 });
  t.after(() => slow.close());
  const synced = nextEvent(slow, 'sync');
  slow.connect();
  await synced;
  const pending = slow.create('g/b.json', 1);
  const again = nextEvent(slow, 'sync', 'the snapshot after the reconnect');
  peer.sockets[1].terminate();
  assert.deepEqual(await pending, { status: 'error', path: 'g/b.json', error: 'Connection lost' });
  await again;
  assert.equal(peer.hellos.length, 3, 'the reconnected client said hello with sync again');
  assert.deepEqual(peer.hellos[2], { op: 'hello', sync: true });
});

test('every /obs refusal is told apart by classifyClose', async (t) => {
  await program(t);
  const httpPort = await plainHttp(t);
  const freePort = await closedPort();
  const cases = [
    { target: { host: '127.0.0.1', port: 70000 }, code: 4901, kind: 'bad-address', reason: 'Check the OBS computer and port in Connections' },
    // Encoded, the "&port=" is part of the host, which is malformed.
    { target: { host: '127.0.0.1&port=1' }, code: 4901, kind: 'bad-address', reason: 'Check the OBS computer and port in Connections' },
    // A value only: the program refuses it before any connection.
    { target: { host: '203.0.113.7', port: 4455 }, code: 4901, kind: 'not-on-network', reason: "203.0.113.7 isn't on this network" },
    { target: { host: '127.0.0.1', port: freePort }, code: 4900, kind: 'obs-unreachable', reason: `Can't reach OBS at 127.0.0.1:${freePort}` },
    { target: { host: '127.0.0.1', port: httpPort }, code: 4900, kind: 'not-obs', reason: `Something answered at 127.0.0.1:${httpPort}, but it isn't OBS` },
    { target: { host: '127.0.0.1', port: freePort }, origin: REFUSED_ORIGIN, code: 4902, kind: 'not-allowed', reason: "This web page isn't allowed to use the Kelvane Overlay Connector" },
  ];
  for (const c of cases) {
    await t.test(`${c.kind}: ${JSON.stringify(c.target)}`, async () => {
      const ws = new WebSocket(obsRelayUrl(c.target), 'obswebsocket.json', { origin: c.origin ?? PAGE_ORIGIN });
      const { code, reason } = await withDeadline(new Promise((resolve) => {
        ws.on('error', () => {});
        ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() }));
      }), 15000, 'the refusal');
      assert.deepEqual({ code, reason }, { code: c.code, reason: c.reason });
      assert.equal(classifyClose(code, reason).kind, c.kind);
    });
  }
});

test('obs-websocket-js connects through obsRelayUrl and its refusal error is classified', async (t) => {
  // node's obs-websocket-js sends no Origin, which the program refuses as a
  // page it does not know: the close reaches the caller as the error's code.
  await program(t);
  const obs = new OBSWebSocket();
  const freePort = await closedPort();
  const err = await obs.connect(obsRelayUrl({ host: '127.0.0.1', port: freePort })).then(() => null, (e) => e);
  assert.equal(err?.code, 4902);
  assert.equal(classifyClose(err.code, err.message).kind, 'not-allowed');
});

test('one state through a program that quits and comes back: reconnecting with attempts, then live again', async (t) => {
  const folder = sharedFolder(t);
  const first = await program(t, folder);
  const client = new FilesClient({ WebSocket: PageWS, minReconnectMs: 100, maxReconnectMs: 200 });
  t.after(() => client.close());
  const states = [];
  const attempts = [];
  const closes = [];
  let losses = 0;
  client.addEventListener('state', (e) => states.push(e.detail.state));
  client.addEventListener('reconnecting', (e) => attempts.push(e.detail));
  client.addEventListener('closed', (e) => closes.push(e.detail));
  client.addEventListener('connection', (e) => { if (!e.detail.connected) losses += 1; });
  assert.equal(client.state, 'stopped');
  client.connect();
  await client.whenSynced();
  assert.equal(client.state, 'live');
  assert.equal(await client.whenSynced(), client.profiles, 'at once when synced');

  await first.stop();
  await until(() => attempts.length >= 3, 'three failed attempts');
  assert.equal(client.state, 'reconnecting');
  assert.deepEqual(attempts.slice(0, 3).map((a) => a.attempt), [1, 2, 3]);
  assert.ok(attempts.every((a) => a.waitMs >= 50 && a.waitMs <= 200), JSON.stringify(attempts));
  assert.ok(closes.length >= 3 && closes.every((c) => c.retry), `a closed for each failed attempt: ${JSON.stringify(closes)}`);
  assert.equal(losses, 1, 'one connection:false');
  const back = client.whenSynced();
  await program(t, folder);
  await back;
  assert.equal(client.state, 'live');
  assert.deepEqual(states.slice(0, 3), ['connecting', 'live', 'reconnecting']);
  assert.equal(states.at(-1), 'live');

  client.close();
  assert.equal(client.state, 'stopped');
  // Waiting for a sync that close() ends rejects instead of hanging.
  const never = new FilesClient({ WebSocket: PageWS, address: `${HOST}:${await closedPort()}` });
  never.connect();
  const waiting = never.whenSynced();
  never.close();
  await assert.rejects(waiting, /closed/);
});

test('classifyClose says whether to retry, for the program\'s and OBS\'s own codes; versions compare by number', () => {
  const cases = [
    [4900, "Can't reach OBS at h:1", 'obs-unreachable', true],
    [4901, 'Check the OBS computer and port in Connections', 'bad-address', false],
    [4902, '', 'not-allowed', false],
    [4000, '', 'obs-unknown', true],
    [4003, '', 'obs-protocol', false],
    [4009, 'Authentication failed.', 'obs-auth-failed', false],
    [4010, '', 'obs-unsupported-rpc', false],
    [4011, '', 'obs-session-invalidated', false],
    [4012, '', 'obs-unsupported-feature', false],
    [1000, '', 'closed', false],
    [1001, 'Server stopping.', 'going-away', true],
    [1001, 'going away', 'program-quit', true],
    [1006, '', 'connection-lost', true],
    [1009, '', 'too-big', false],
    [4999, '', 'other', true],
  ];
  for (const [code, reason, kind, retry] of cases) {
    const c = classifyClose(code, reason);
    assert.deepEqual([c.kind, c.retry], [kind, retry], String(code));
    assert.ok(c.message.length > 0);
  }
  assert.ok(compareVersions('1.2.9', '1.3.0') < 0);
  assert.ok(compareVersions('1.10.0', '1.9.0') > 0);
  assert.equal(compareVersions('1.3.0', '1.3.0'), 0);
});

test('obsRelayUrl encodes host and port and leaves the port out when not given', () => {
  assert.equal(obsRelayUrl({ host: 'fe80::1%eth0', port: '4455' }), 'ws://127.0.0.1:4456/obs?host=fe80%3A%3A1%25eth0&port=4455');
  assert.equal(obsRelayUrl({ host: 'obs.local', port: '' }), 'ws://127.0.0.1:4456/obs?host=obs.local');
  assert.equal(obsRelayUrl({ host: 'x', address: '127.0.0.1:9' }), 'ws://127.0.0.1:9/obs?host=x');
  // A long host can cut the "isn't on this network" ending off the reason.
  assert.equal(classifyClose(4901, `${'h'.repeat(123)}`).kind, 'not-on-network');
});
