// The example control panel (examples/panel.html, on the client library) in
// a real Chromium against the real program. Served from a local origin,
// which the program allows, it finds the program, syncs the shared folder,
// saves, shows a conflict with another panel's save (node ws plays that
// panel) without overwriting it, creates and deletes, keeps its list through
// a missing folder, and identifies with a real OBS Studio through the relay.
// Served from an origin the program does not allow, it says so; kept by the
// browser from reaching this computer, it says that once the browser tells.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { launchChromium, servePages } from './browser.mjs';
import { APP_VERSION, closedPort, PAGE_ORIGIN, startProgram, withDeadline } from './kelvane.mjs';
import { startObs } from './obs_studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const PROFILES = 'Kelvane Overlay Profiles';
const RUNNING = `Kelvane Overlay Connector ${APP_VERSION} is running.`;
const NOT_RUNNING = "Can't reach Kelvane Overlay Connector. Make sure it is running. If your browser " +
  'asked whether this page may connect to devices on your network, allow it.';

// What the page's host serves: the page, the library, obs-websocket-js's browser build.
const SERVED = {
  '/examples/panel.html': [path.join(repo, 'examples', 'panel.html'), 'text/html; charset=utf-8'],
  '/clients/js/kelvane-connector.js': [path.join(repo, 'clients', 'js', 'kelvane-connector.js'), 'text/javascript; charset=utf-8'],
  '/examples/obs-ws.global.js': [path.join(here, 'node_modules', 'obs-websocket-js', 'dist', 'obs-ws.global.js'), 'text/javascript; charset=utf-8'],
};

let browser;
let server;
let port;

before(async () => {
  // Every loopback address: the page is also served from one the program
  // does not allow.
  server = await servePages(SERVED, '0.0.0.0');
  port = server.port;
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(t, origin) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const problems = [];
  page.on('pageerror', (err) => problems.push(err));
  t.after(() => assert.deepEqual(problems, [], 'the page threw'));
  await page.goto(`${origin}/examples/panel.html`);
  await connect(page);
  return page;
}

// Where the browser would ask for the local-network permission, the page
// waits for a click before it reaches this computer.
async function connect(page) {
  const permission = await page.waitForFunction(() => document.body.dataset.permission).then((h) => h.jsonValue());
  assert.ok(['granted', 'prompt', 'denied', 'unknown'].includes(permission), permission);
  assert.equal(await page.isVisible('#connect'), permission === 'prompt');
  if (permission === 'prompt') {
    assert.equal(await page.textContent('#detect'), '', 'nothing is tried before the click');
    await page.click('#connect');
  }
  return permission;
}

// Waits until the element's text is `text`; fails with the text it has.
async function expectText(page, selector, text) {
  try {
    await page.waitForFunction(([s, want]) => document.querySelector(s)?.textContent === want,
      [selector, text], { timeout: 20000 });
  } catch {
    assert.equal(await page.textContent(selector), text, selector);
  }
}

const profileNames = (page) => page.$$eval('#profiles button', (buttons) => buttons.map((b) => b.textContent));

async function edit(page, value) {
  await page.fill('#content', JSON.stringify(value));
}

const onDisk = (folder, file) => JSON.parse(fs.readFileSync(path.join(folder, PROFILES, file), 'utf8'));

// Another panel on /files, as node sees it.
async function otherPanel(t) {
  const ws = new WebSocket('ws://127.0.0.1:4456/files', { origin: PAGE_ORIGIN });
  t.after(() => ws.terminate());
  const messages = [];
  const waiters = new Set();
  ws.on('message', (m) => { messages.push(JSON.parse(String(m))); for (const w of waiters) w(); });
  await withDeadline(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }),
    10000, 'the other panel opens');
  ws.send(JSON.stringify({ op: 'hello', sync: true }));
  const next = (predicate, what) => withDeadline(new Promise((resolve) => {
    const check = () => {
      const found = messages.find(predicate);
      if (found) { waiters.delete(check); resolve(found); }
    };
    waiters.add(check);
    check();
  }), 10000, what);
  return { ws, next };
}

test('the example panel detects, syncs, saves, shows a conflict instead of overwriting, creates and deletes', async (t) => {
  const page = await openPage(t, `http://localhost:${port}`);
  await expectText(page, '#detect', NOT_RUNNING);

  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-example-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  fs.mkdirSync(path.join(folder, PROFILES, 'show'), { recursive: true });
  fs.writeFileSync(path.join(folder, PROFILES, 'show', 'intro.json'), '{"title":"Hello"}');
  const program = await startProgram('--folder', folder);
  t.after(() => program.stop());

  await page.click('#retry');
  await expectText(page, '#detect', RUNNING);
  await expectText(page, '#folder', `Shared folder: ${folder}`);
  assert.equal(await page.isHidden('#choose'), true, 'no folder dialog without tray');
  await page.waitForSelector('#profiles button[data-path="show/intro.json"]');

  // Load, save: the file on disk is the editor's.
  await page.click('#profiles button[data-path="show/intro.json"]');
  assert.deepEqual(JSON.parse(await page.inputValue('#content')), { title: 'Hello' });
  await edit(page, { title: 'Mine 1' });
  await page.click('#save');
  await expectText(page, '#status', 'Saved show/intro.json.');
  assert.deepEqual(onDisk(folder, 'show/intro.json'), { title: 'Mine 1' });

  // Another panel saves while the page still edits its loaded version.
  const other = await otherPanel(t);
  const all = await other.next((m) => m.op === 'all', 'the other panel\'s snapshot');
  other.ws.send(JSON.stringify({
    op: 'write', id: 1, path: 'show/intro.json', base: all.files['show/intro.json'].v, data: { title: 'Theirs' },
  }));
  const theirs = await other.next((m) => m.id === 1, 'the other panel\'s save');
  assert.equal(theirs.op, 'wrote');
  await expectText(page, '#notice', 'This profile was changed elsewhere. Saving will show both versions.');

  // The page's save is a conflict showing the disk's content; nothing is overwritten.
  await edit(page, { title: 'Mine 2' });
  await page.click('#save');
  await expectText(page, '#status', 'Not saved: the profile changed since you loaded it.');
  assert.equal(await page.isVisible('#conflict'), true);
  assert.deepEqual(JSON.parse(await page.textContent('#disk')), { title: 'Theirs' });
  assert.deepEqual(onDisk(folder, 'show/intro.json'), { title: 'Theirs' });

  // Having seen both, the user keeps theirs; the other panel is told.
  await page.click('#keep-mine');
  await expectText(page, '#status', 'Saved show/intro.json.');
  assert.deepEqual(onDisk(folder, 'show/intro.json'), { title: 'Mine 2' });
  await other.next((m) => m.op === 'changed' && m.data?.title === 'Mine 2', 'the other panel hears of the save');

  // Create; a second create of the same path is a conflict, not an overwrite.
  await page.fill('#path', 'show/outro.json');
  await edit(page, { title: 'Bye' });
  await page.click('#create');
  await expectText(page, '#status', 'Created show/outro.json.');
  assert.deepEqual(onDisk(folder, 'show/outro.json'), { title: 'Bye' });
  await page.waitForSelector('#profiles button[data-path="show/outro.json"]');
  await edit(page, { title: 'Again' });
  await page.click('#create');
  await expectText(page, '#status', 'Not saved: the profile changed since you loaded it.');
  assert.deepEqual(onDisk(folder, 'show/outro.json'), { title: 'Bye' });
  await page.click('#take-disk');
  assert.deepEqual(JSON.parse(await page.inputValue('#content')), { title: 'Bye' });

  // A path that is no profile is refused with the program's words.
  await page.fill('#path', 'readme.json');
  await page.click('#create');
  await expectText(page, '#status', 'Not saved: Not a profile file');

  // Delete the loaded profile.
  await page.click('#profiles button[data-path="show/outro.json"]');
  await page.click('#delete');
  await expectText(page, '#status', 'Deleted show/outro.json.');
  assert.equal(fs.existsSync(path.join(folder, PROFILES, 'show', 'outro.json')), false);
  await other.next((m) => m.op === 'changed' && m.path === 'show/outro.json' && m.v === null,
    'the other panel hears of the delete');
  assert.deepEqual(await profileNames(page), ['show/intro.json']);

  // The folder goes missing: the list stays, marked; a save fails; it comes back.
  fs.renameSync(folder, `${folder}-away`);
  t.after(() => fs.rmSync(`${folder}-away`, { recursive: true, force: true }));
  await expectText(page, '#folder', `The shared folder ${folder} can't be reached.`);
  await page.waitForFunction(() => document.body.dataset.state === 'folder-missing');
  await expectText(page, '#list-state', '(unavailable)');
  assert.deepEqual(await profileNames(page), ['show/intro.json']);
  await page.click('#profiles button[data-path="show/intro.json"]');
  await page.click('#save');
  await expectText(page, '#status', "Not saved: The shared folder can't be reached");
  fs.renameSync(`${folder}-away`, folder);
  await expectText(page, '#folder', `Shared folder: ${folder}`);
  await expectText(page, '#list-state', '');
  assert.deepEqual(await profileNames(page), ['show/intro.json']);
});

test('the profiles folder is made by the first save, not before; the page reconnects after the program quits', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-example-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const program = await startProgram('--folder', folder);
  t.after(() => program.stop());
  const page = await openPage(t, `http://localhost:${port}`);
  await expectText(page, '#folder', `Shared folder: ${folder}`);
  await expectText(page, '#connection', 'Connected to Kelvane Overlay Connector.');
  assert.deepEqual(await profileNames(page), []);
  assert.deepEqual(fs.readdirSync(folder), []);

  await page.fill('#path', 'show/scenes/intro.json');
  await edit(page, { title: 'First' });
  await page.click('#create');
  await expectText(page, '#status', 'Created show/scenes/intro.json.');
  assert.deepEqual(onDisk(folder, 'show/scenes/intro.json'), { title: 'First' });

  // Its delete takes the group folders it empties, not the profiles folder.
  await page.click('#delete');
  await expectText(page, '#status', 'Deleted show/scenes/intro.json.');
  assert.deepEqual(fs.readdirSync(path.join(folder, PROFILES)), []);

  // The program quits (the page is told so) and comes back: the page reconnects by itself.
  await page.click('#create');
  await expectText(page, '#status', 'Created show/scenes/intro.json.');
  // The editor holds it; while the program is away another program changes it.
  await page.click('#profiles button[data-path="show/scenes/intro.json"]');
  await program.stop();
  await expectText(page, '#connection', 'Kelvane Overlay Connector quit. Reconnecting…');
  await page.waitForFunction(() => document.body.dataset.state === 'reconnecting');
  // Each attempt is counted, with its wait.
  await page.waitForFunction(() => /^Attempt [2-9]\d* in \d+\.\d s\.$/.test(document.getElementById('reconnect').textContent));
  await expectText(page, '#list-state', '(unavailable)');
  assert.deepEqual(await profileNames(page), ['show/scenes/intro.json']);
  fs.writeFileSync(path.join(folder, PROFILES, 'show', 'scenes', 'intro.json'), '{"title":"Changed while away"}');
  const again = await startProgram('--folder', folder);
  t.after(() => again.stop());
  await expectText(page, '#connection', 'Connected to Kelvane Overlay Connector.');
  await page.waitForFunction(() => document.body.dataset.state === 'live');
  await expectText(page, '#list-state', '');
  await expectText(page, '#reconnect', '');
  assert.deepEqual(await profileNames(page), ['show/scenes/intro.json']);
  // The snapshot after the reconnect shows the editor's file moved: no changed came, the editor says so.
  await expectText(page, '#notice', 'This profile was changed elsewhere. Saving will show both versions.');
});

test('the example panel identifies with OBS Studio through the relay', async (t) => {
  const obs = await startObs({ password: 'panel-test-password' });
  t.after(() => obs.stop());
  const program = await startProgram();
  t.after(() => program.stop());
  const page = await openPage(t, `http://localhost:${port}`);
  await expectText(page, '#detect', RUNNING);

  await page.fill('#obs-host', '127.0.0.1');
  await page.fill('#obs-port', String(obs.port));
  await page.fill('#obs-password', 'not the password');
  await page.click('#obs-connect');
  await expectText(page, '#obs-status', 'OBS refused the password.');

  await page.fill('#obs-password', obs.password);
  await page.click('#obs-connect');
  await page.waitForFunction(() => document.getElementById('obs-status').textContent.startsWith('Connected to OBS Studio'));
  assert.match(await page.textContent('#obs-status'), /^Connected to OBS Studio \d+\.\d+\.\d+ \(obs-websocket 5\.\d+\.\d+\)\.$/);

  // Nothing at that port: the program's refusal, in the library's words.
  const free = await closedPort();
  await page.fill('#obs-port', String(free));
  await page.click('#obs-connect');
  await page.waitForFunction(() => !document.getElementById('obs-status').textContent.startsWith('Connect'));
  assert.equal(await page.textContent('#obs-status'),
    await page.evaluate(async (reason) => (await import('/clients/js/kelvane-connector.js')).classifyClose(4900, reason).message,
      `Can't reach OBS at 127.0.0.1:${free}`));

  // keepObsConnected: gives up where retrying cannot help, connects, and
  // tries again with back-off where it may.
  const keep = (target) => page.evaluate(async ({ port, password, until }) => {
    const { keepObsConnected } = await import('/clients/js/kelvane-connector.js');
    const seen = [];
    let reached;
    const done = new Promise((resolve) => { reached = resolve; });
    const keeper = keepObsConnected(new OBSWebSocket(), {
      host: '127.0.0.1', port, password, minDelayMs: 100,
      onStatus: (s) => {
        seen.push(s.state === 'connected' ? 'connected' : `${s.state}:${s.kind ?? ''}:${s.attempt ?? ''}`);
        if (s.state === until) reached();
      },
    });
    // A status that never comes fails on what came instead.
    await Promise.race([done, new Promise((resolve) => { setTimeout(resolve, 20000); })]);
    await Promise.race([keeper.stop(), new Promise((resolve) => { setTimeout(resolve, 5000); })]);
    return seen;
  }, target);
  assert.deepEqual(await keep({ port: obs.port, password: 'not the password', until: 'failed' }),
    ['connecting::0', 'failed:obs-auth-failed:']);
  assert.deepEqual(await keep({ port: obs.port, password: obs.password, until: 'connected' }),
    ['connecting::0', 'connected']);
  assert.deepEqual(await keep({ port: free, password: '', until: 'reconnecting' }),
    ['connecting::0', 'reconnecting:obs-unreachable:1']);
});

test('a page from an origin the program does not allow says so, on /files and on /obs', async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const page = await openPage(t, `http://127.0.0.2:${port}`);
  await expectText(page, '#detect', "Kelvane Overlay Connector is running, but this web page isn't allowed to use it.");
  await page.click('#obs-connect');
  await expectText(page, '#obs-status', "This web page isn't allowed to use the Kelvane Overlay Connector.");
});

test('a page the browser keeps from reaching this computer says so once the browser tells', async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  // The page's own address counted as public: its requests to 127.0.0.1 need
  // the local-network permission, which headless Chromium refuses unasked.
  const strict = await launchChromium([`--ip-address-space-overrides=127.0.0.1:${port}=public`]);
  t.after(() => strict.close());
  const page = await (await strict.newContext()).newPage();
  page.setDefaultTimeout(20000);
  await page.goto(`http://127.0.0.1:${port}/examples/panel.html`);
  assert.equal(await connect(page), 'prompt');
  // The permission was still to be asked when detection began: as if not running.
  await expectText(page, '#detect', NOT_RUNNING);
  await page.click('#retry');
  await expectText(page, '#detect', "Your browser doesn't let this page reach programs on this computer. " +
    "Allow local network access for this site in the browser's site settings, then reload.");
});
