// The example control panel (pages/example-panel.html) in a real Chromium:
// served from a local origin, which the program allows, it finds the
// program and its version, shows the shared folder and an /obs refusal;
// served from an origin the program does not allow, it cannot read the
// program's answer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium } from './browser.mjs';
import { startProgram } from './kelvane.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NOT_FOUND = { running: false, reason: 'not running, or this page may not reach it' };

let browser;
let server;
let port;

before(async () => {
  const html = fs.readFileSync(path.join(here, 'pages', 'example-panel.html'));
  server = http.createServer((req, res) => {
    res.writeHead(req.url === '/' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url === '/' ? html : '');
  });
  // Every loopback address: the page is also served from one the program
  // does not allow.
  await new Promise((resolve) => server.listen(0, '0.0.0.0', resolve));
  port = server.address().port;
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

async function openPage(t, origin) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(`${origin}/`);
  return page;
}

// A loopback port where nothing listens: OBS is not there.
function closedPort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

test('the example panel finds the program, its version and folder, and explains a refusal', async (t) => {
  const page = await openPage(t, `http://localhost:${port}`);
  assert.deepEqual(await page.evaluate(() => panel.detect()), NOT_FOUND);

  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-example-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const program = await startProgram('--folder', folder);
  t.after(() => program.stop());

  await page.reload();
  await page.waitForFunction(() => document.getElementById('connector').textContent.includes('1.3.0'));
  assert.equal(await page.textContent('#connector'), 'Kelvane Overlay Connector 1.3.0 is running');
  assert.deepEqual(await page.evaluate(() => panel.detect()), { running: true, version: '1.3.0' });
  assert.deepEqual(await page.evaluate(() => panel.watchFolder()), { state: 'ok', path: folder });
  assert.equal(await page.textContent('#folder'), `Shared folder: ${folder}`);

  const free = await closedPort();
  const obs = await page.evaluate((p) => panel.tryObs('127.0.0.1', p), free);
  assert.deepEqual(obs, { connected: false, code: 4900, reason: `Can't reach OBS at 127.0.0.1:${free}` });
  assert.equal(await page.textContent('#obs'), "OBS isn't answering: is it running, with its WebSocket server on?");
});

test('a page from an origin the program does not allow cannot read its answer', async (t) => {
  const program = await startProgram();
  t.after(() => program.stop());
  const page = await openPage(t, `http://127.0.0.2:${port}`);
  assert.deepEqual(await page.evaluate(() => panel.detect()), NOT_FOUND);
  const obs = await page.evaluate(() => panel.tryObs('127.0.0.1', 4455));
  assert.equal(obs.code, 4902);
  assert.equal(await page.textContent('#obs'), 'This page may not use the Kelvane Overlay Connector');
});
