// The panel client library (clients/js) in Chromium and in Firefox, on a page
// served from an allowed origin (http://localhost:<port>) and from one the
// program refuses (http://127.0.0.2:<port>): detection, two synced panels
// with a save and a conflict, an /obs refusal, and obs-websocket-js through
// the relay to OBS Studio.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, launchFirefox, servePages } from './browser.mjs';
import { APP_VERSION, closedPort, startProgram } from './kelvane.mjs';
import { startObs } from './obs_studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const PROFILES = 'Kelvane Overlay Profiles';
const version = (text) => createHash('sha256').update(text).digest().subarray(0, 8).toString('hex');

const routes = {
  '/': [path.join(here, 'pages', 'client.html'), 'text/html; charset=utf-8'],
  '/kelvane-connector.js': [path.join(repo, 'clients', 'js', 'kelvane-connector.js'), 'text/javascript; charset=utf-8'],
  '/obs-ws.global.js': [path.join(here, 'node_modules', 'obs-websocket-js', 'dist', 'obs-ws.global.js'), 'text/javascript; charset=utf-8'],
};

let server;
let port;
let obs;

before(async () => {
  // Every loopback address: the page is also served from one the program refuses.
  server = await servePages(routes, '0.0.0.0');
  port = server.port;
  obs = await startObs({ port: 4455 });
});

after(async () => {
  await obs?.stop();
  await server?.close();
});

// Playwright (Chromium) and puppeteer (Firefox) pages share goto and a
// one-argument evaluate.
const engines = [
  { name: 'Chromium', launch: launchChromium, page: async (b) => (await b.newContext()).newPage() },
  { name: 'Firefox', launch: launchFirefox, page: (b) => b.newPage() },
];

for (const engine of engines) {
  test(`${engine.name}: the library detects, syncs, reports a conflict and reads refusals`, async (t) => {
    const browser = await engine.launch();
    t.after(() => browser.close());
    const open = async (origin) => {
      const page = await engine.page(browser);
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => document.title === 'ready');
      return page;
    };

    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-client-browser-'));
    t.after(() => fs.rmSync(base, { recursive: true, force: true }));
    fs.mkdirSync(path.join(base, PROFILES, 'show'), { recursive: true });
    const file = path.join(base, PROFILES, 'show', 'scene.json');
    fs.writeFileSync(file, '{"by":"disk"}');

    const allowed = await open(`http://localhost:${port}`);
    assert.deepEqual(await allowed.evaluate(() => check.detect()), { status: 'not-running' });

    const program = await startProgram('--folder', base);
    t.after(() => program.stop());
    assert.deepEqual(await allowed.evaluate(() => check.detect()), { status: 'running', version: APP_VERSION });

    const files = await allowed.evaluate((p) => check.files(p), 'show/scene.json');
    assert.deepEqual(files, {
      folder: { path: base, picker: false, picking: false, state: 'ok' },
      loaded: { v: version('{"by":"disk"}'), data: { by: 'disk' } },
      wrote: { status: 'wrote', path: 'show/scene.json', v: version('{"by":"A"}') },
      changed: { path: 'show/scene.json', v: version('{"by":"A"}'), data: { by: 'A' } },
      conflict: { status: 'conflict', path: 'show/scene.json', v: version('{"by":"A"}'), data: { by: 'A' } },
    });
    assert.equal(fs.readFileSync(file, 'utf8'), '{"by":"A"}', "B's save overwrote nothing");

    const free = await closedPort();
    assert.deepEqual(await allowed.evaluate(([h, p]) => check.obsRefusal(h, p), ['127.0.0.1', free]),
      { opened: true, code: 4900, reason: `Can't reach OBS at 127.0.0.1:${free}`, kind: 'obs-unreachable' });
    const identified = await allowed.evaluate(([h, p, pw]) => check.obs(h, p, pw), ['127.0.0.1', obs.port, obs.password]);
    assert.equal(identified.negotiatedRpcVersion, 1, JSON.stringify(identified));
    assert.match(identified.obsWebSocketVersion, /^5\./);

    const refused = await open(`http://127.0.0.2:${port}`);
    assert.deepEqual(await refused.evaluate(() => check.detect()), { status: 'not-allowed' });
    assert.deepEqual(await refused.evaluate(([h, p]) => check.obsRefusal(h, p), ['127.0.0.1', free]), {
      opened: true, code: 4902, reason: "This web page isn't allowed to use the Kelvane Overlay Connector", kind: 'not-allowed',
    });
    assert.deepEqual(await refused.evaluate(([h, p, pw]) => check.obs(h, p, pw), ['127.0.0.1', obs.port, obs.password]),
      { code: 4902, kind: 'not-allowed' });
  });
}
