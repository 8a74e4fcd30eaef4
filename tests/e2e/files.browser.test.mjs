// Two control panels in a real Chromium page, served from a local origin,
// editing the shared folder through /files of the real program.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, openPageIn, servePages } from './browser.mjs';
import { startProgram } from './kelvane.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FILES_URL = 'ws://127.0.0.1:4456/files';
const PROFILES = 'Kelvane Overlay Profiles';
const REFRESH_MS = 1500;

const version = (bytes) => createHash('sha256').update(bytes).digest().subarray(0, 8).toString('hex');

// The program headless on `folder`; stopped by the test's cleanup.
async function startOn(t, folder) {
  const program = await startProgram('--folder', folder);
  t.after(() => program.stop());
}

function sharedFolder(t) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-browser-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const dir = path.join(base, 'shared');
  fs.mkdirSync(dir);
  return { dir, root: path.join(dir, PROFILES) };
}

function putFile(root, rel, bytes) {
  const target = path.join(root, ...rel.split('/'));
  fs.mkdirSync(path.dirname(target), { recursive: true });
  const staging = path.join(root, '..', '.staging');
  fs.writeFileSync(staging, bytes);
  fs.renameSync(staging, target); // whole at once: no refresh sees it half written
}

const folderMsg = (dir) => `{"op":"folder","path":${JSON.stringify(dir)},"picker":false,"picking":false,"state":"ok"}`;

let browser;
let server;
let pageURL;

before(async () => {
  server = await servePages({ '/panel.html': [path.join(here, 'pages', 'panel.html'),
    'text/html; charset=utf-8'] });
  pageURL = `http://localhost:${server.port}/panel.html`;
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A page whose panel functions the test drives one message at a time.
async function openPage(t) {
  const page = await openPageIn(browser, t, pageURL);
  const panel = (name) => ({
    open: () => page.evaluate(([n, u]) => openPanel(n, u), [name, FILES_URL]),
    send: (text) => page.evaluate(([n, m]) => send(n, m), [name, text]),
    next: (ms = 5000) => page.evaluate(([n, w]) => next(n, w), [name, ms]),
    quiet: (ms) => page.evaluate(([n, w]) => quiet(n, w), [name, ms]),
    state: () => page.evaluate((n) => state(n), name),
    close: () => page.evaluate((n) => closePanel(n), name),
  });
  return panel;
}

// The first refresh of the program answers a greeting with two folder
// messages; a panel without sync takes them, so later greetings are exact.
async function prime(panel, dir) {
  const p = panel('prime');
  await p.open();
  await p.send('{"op":"hello"}');
  assert.equal(await p.next(), folderMsg(dir));
  assert.equal(await p.next(), folderMsg(dir));
  await p.close();
}

async function synced(panel, name, dir, snapshot) {
  const p = panel(name);
  await p.open();
  await p.send('{"op":"hello","sync":true}');
  assert.equal(await p.next(), folderMsg(dir));
  assert.equal(await p.next(), snapshot);
  return p;
}

test('two panels create, replace, conflict and delete one profile', { timeout: 60000 }, async (t) => {
  const { dir, root } = sharedFolder(t);
  await startOn(t, dir);
  const panel = await openPage(t);
  await prime(panel, dir);
  const a = await synced(panel, 'A', dir, '{"op":"all","files":{}}');
  const b = await synced(panel, 'B', dir, '{"op":"all","files":{}}');
  const file = path.join(root, 'show', 'lower-third.json');
  const welcome = '{"title":"Welcome","size":2}';
  const goodbye = '{"title":"Goodbye","size":3}';
  assert.equal(version(welcome), 'b9c46a84da75a210');
  assert.equal(version(goodbye), '09de500b6ed5e464');

  await a.send(`{"op":"write","id":7,"path":"show/lower-third.json","data":${welcome}}`);
  assert.equal(await a.next(), '{"id":7,"op":"wrote","path":"show/lower-third.json","v":"b9c46a84da75a210"}');
  assert.equal(await b.next(), `{"op":"changed","path":"show/lower-third.json","v":"b9c46a84da75a210","data":${welcome}}`);
  assert.equal(fs.readFileSync(file, 'latin1'), welcome, 'the 28 bytes of the data, made with its folders');

  await b.send(`{"op":"write","id":3,"path":"show/lower-third.json","base":"b9c46a84da75a210","data":${goodbye}}`);
  assert.equal(await b.next(), '{"id":3,"op":"wrote","path":"show/lower-third.json","v":"09de500b6ed5e464"}');
  assert.equal(await a.next(), `{"op":"changed","path":"show/lower-third.json","v":"09de500b6ed5e464","data":${goodbye}}`);
  assert.equal(fs.readFileSync(file, 'latin1'), goodbye);

  // A writes from the version it had before B's change.
  await a.send('{"op":"write","id":8,"path":"show/lower-third.json","base":"b9c46a84da75a210","data":{"title":"Welcome back","size":4}}');
  assert.equal(await a.next(), `{"op":"conflict","id":8,"path":"show/lower-third.json","v":"09de500b6ed5e464","data":${goodbye}}`);
  assert.equal(fs.readFileSync(file, 'latin1'), goodbye, 'a conflict leaves the disk alone');

  await a.send('{"op":"write","id":9,"path":"show/lower-third.json","base":"09de500b6ed5e464"}');
  assert.equal(await a.next(), '{"id":9,"op":"wrote","path":"show/lower-third.json","v":null}');
  // B's next message is this notice: the conflict told B nothing.
  assert.equal(await b.next(), '{"op":"changed","path":"show/lower-third.json","v":null,"data":null}');
  assert.equal(fs.existsSync(path.join(root, 'show')), false, 'the emptied folder is removed');
  assert.deepEqual(fs.readdirSync(root), [], 'the profiles folder stays');

  // No refresh repeats what the writes already told.
  assert.deepEqual(await a.quiet(REFRESH_MS + 200), []);
  assert.deepEqual(await b.quiet(0), []);
  assert.deepEqual(await a.state(), { readyState: 1, closed: null });
  assert.deepEqual(await b.state(), { readyState: 1, closed: null });
});

test('a profile that is not valid UTF-8 never reaches the browser', { timeout: 60000 }, async (t) => {
  const { dir, root } = sharedFolder(t);
  const good = Buffer.from('{"title":"Grüße 🎬 <&>"}');
  const bad = Buffer.from([...Buffer.from('{"a":"'), 0xff, ...Buffer.from('"}')]);
  putFile(root, 'show/good.json', good);
  putFile(root, 'show/bad.json', bad);
  await startOn(t, dir);
  const panel = await openPage(t);
  await prime(panel, dir);
  const a = await synced(panel, 'A', dir,
    `{"op":"all","files":{"show/good.json":{"v":"${version(good)}","data":${good}}}}`);
  assert.deepEqual(await a.state(), { readyState: 1, closed: null });

  // Such files appearing later are passed over too, while good changes still come.
  putFile(root, 'show/bad2.json', Buffer.from([...Buffer.from('["'), 0xc3, 0x28, ...Buffer.from('"]')]));
  putFile(root, 'show/bad.json', Buffer.from([...Buffer.from('{"a":"'), 0xed, 0xa0, 0x80, ...Buffer.from('","b":1}')]));
  const better = Buffer.from('{"title":"Grüße 🎬","n":2}');
  putFile(root, 'show/good.json', better);
  assert.equal(await a.next(2 * REFRESH_MS),
    `{"op":"changed","path":"show/good.json","v":"${version(better)}","data":${better}}`);
  assert.deepEqual(await a.quiet(REFRESH_MS + 200), []);

  // A write to the bad file meets a conflict that carries nothing of it.
  await a.send('{"op":"write","id":5,"path":"show/bad.json","data":{"a":"fine"}}');
  assert.equal(await a.next(), '{"op":"conflict","id":5,"path":"show/bad.json","v":null,"data":null}');
  assert.notEqual(fs.readFileSync(path.join(root, 'show', 'bad.json')).indexOf(0xed), -1);
  assert.deepEqual(await a.state(), { readyState: 1, closed: null });

  const b = await synced(panel, 'B', dir,
    `{"op":"all","files":{"show/good.json":{"v":"${version(better)}","data":${better}}}}`);
  assert.deepEqual(await b.state(), { readyState: 1, closed: null });
});
