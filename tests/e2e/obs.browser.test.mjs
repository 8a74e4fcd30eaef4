// Panels in a real Chromium talk to the real OBS Studio (obs-websocket 5.1)
// through /obs with obs-websocket-js and a password, as streamers' control
// panels do: identify, requests, events, large messages, a wrong password,
// two panels at once, and OBS quitting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium } from './browser.mjs';
import { changeLine, startProgram } from './kelvane.mjs';
import { startObs } from './obs_studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PASSWORD = 'relay-test-password';
const OBS_ADDRESS = '127.0.0.1:4455';

let browser;
let server;
let origin;
let program;
let obs;

const files = {
  '/': ['text/html; charset=utf-8', path.join(here, 'pages', 'obs-panel.html')],
  '/obs-ws.global.js': ['text/javascript',
    path.join(here, 'node_modules', 'obs-websocket-js', 'dist', 'obs-ws.global.js')],
};

before(async () => {
  server = http.createServer((req, res) => {
    const file = files[req.url];
    res.writeHead(file ? 200 : 404, { 'Content-Type': file ? file[0] : 'text/plain' });
    res.end(file ? fs.readFileSync(file[1]) : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://localhost:${server.address().port}`;
  [browser, obs, program] = await Promise.all([launchChromium(), startObs({ password: PASSWORD }),
    startProgram()]);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await obs?.stop();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

async function openPage(t) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(`${origin}/`);
  return page;
}

// A panel on its own page, identified with OBS through /obs.
async function panel(t, name) {
  const page = await openPage(t);
  const answer = await page.evaluate(([n, p]) => connect(n, relayUrl('127.0.0.1', 4455), p),
    [name, PASSWORD]);
  assert.equal(answer.failed, undefined, JSON.stringify(answer.failed));
  return { page, answer };
}

async function call(page, name, type, data) {
  const answer = await page.evaluate(([n, ty, d]) => call(n, ty, d), [name, type, data]);
  assert.equal(answer.failed, undefined, `${type}: ${JSON.stringify(answer.failed)}`);
  return answer.ok;
}

function waitForEvent(page, name, type, match) {
  return page.waitForFunction(([n, ty, m]) => events(n, ty).some(
    (e) => Object.entries(m).every(([k, v]) => e[k] === v)), [name, type, match]);
}

test('a panel identifies with OBS through /obs and talks with it', async (t) => {
  const { page, answer } = await panel(t, 'a');

  await t.test('identify with the password', () => {
    assert.equal(answer.identified.negotiatedRpcVersion, 1);
    assert.equal(answer.protocol, 'obswebsocket.json');
    t.diagnostic(`negotiated: protocol ${answer.protocol}, extensions "${answer.extensions}"`);
  });

  await t.test('a request and its answer', async () => {
    const version = await call(page, 'a', 'GetVersion');
    assert.match(version.obsWebSocketVersion, /^5\.1\.\d+$/);
    assert.equal(version.rpcVersion, 1);
  });

  await t.test('an event reaches the page', async () => {
    await call(page, 'a', 'CreateScene', { sceneName: 'Event scene' });
    await call(page, 'a', 'SetCurrentProgramScene', { sceneName: 'Event scene' });
    await waitForEvent(page, 'a', 'CurrentProgramSceneChanged', { sceneName: 'Event scene' });
  });

  await t.test('a large message both ways', async () => {
    const result = await page.evaluate(() => roundTrip('a', 'Large input', 'Event scene', 1 << 20));
    assert.equal(result.failed, undefined, JSON.stringify(result.failed));
    t.diagnostic(JSON.stringify(result));
    assert.equal(result.answered, result.sent);
    assert.equal(result.identical, true);
    await waitForEvent(page, 'a', 'InputCreated', { inputName: 'Large input' });
    assert.equal(await page.evaluate(() => eventCarriesPayload('a', 'Large input')), true);
  });
});

test("a wrong password: OBS's close reaches the page unchanged", async (t) => {
  const page = await openPage(t);
  const attempt = (name, url) => page.evaluate(([n, u]) => connect(n, u, 'not the password'),
    [name, url]);
  const direct = await attempt('direct', `ws://${OBS_ADDRESS}`);
  const relayed = await attempt('relayed', await page.evaluate(() => relayUrl('127.0.0.1', 4455)));
  t.diagnostic(`direct ${JSON.stringify(direct)} relayed ${JSON.stringify(relayed)}`);
  assert.equal(direct.failed.code, 4009);
  assert.deepEqual(relayed, direct);
});

test('two panels at once, each with its own session, both receive an event', async (t) => {
  const a = await panel(t, 'a');
  const b = await panel(t, 'b');
  await program.waitForLine(changeLine(2, OBS_ADDRESS, origin));
  // OBS counts each session's messages: Identify, two requests, GetStats.
  await call(a.page, 'a', 'GetVersion');
  await call(a.page, 'a', 'GetVersion');
  const counted = async (p, n) => (await call(p.page, n, 'GetStats')).webSocketSessionIncomingMessages;
  assert.deepEqual([await counted(a, 'a'), await counted(b, 'b')], [4, 2]);

  await call(b.page, 'b', 'CreateScene', { sceneName: 'Two panels' });
  await call(a.page, 'a', 'SetCurrentProgramScene', { sceneName: 'Two panels' });
  await Promise.all([[a, 'a'], [b, 'b']].map(([p, n]) => waitForEvent(p.page, n,
    'CurrentProgramSceneChanged', { sceneName: 'Two panels' })));
});

// The page learns what a page connected to OBS directly learns.
test("OBS going away closes the page's socket, and /obs then says OBS is unreachable", async (t) => {
  const ways = [
    ['OBS quits', (o) => o.quit(), { code: 1001, reason: 'Server stopping.' }],
    ['OBS is killed', (o) => o.stop(), { code: 1006, reason: '' }],
  ];
  for (const [name, end, expected] of ways) {
    await t.test(name, async (tt) => {
      if (!obs.running()) obs = await startObs({ password: PASSWORD });
      const page = await openPage(tt);
      const relayed = await page.evaluate(([p]) => connect('relayed', relayUrl('127.0.0.1', 4455), p),
        [PASSWORD]);
      const direct = await page.evaluate(([u, p]) => connect('direct', u, p),
        [`ws://${OBS_ADDRESS}`, PASSWORD]);
      assert.equal(relayed.failed ?? direct.failed, undefined);
      await end(obs);
      await obs.stop();
      await page.waitForFunction(() => closed('relayed') !== null && closed('direct') !== null);
      const seen = await page.evaluate(() => ({ relayed: closed('relayed'), direct: closed('direct') }));
      assert.deepEqual(seen, { relayed: expected, direct: expected });
      const again = await page.evaluate(([p]) => connect('again', relayUrl('127.0.0.1', 4455), p),
        [PASSWORD]);
      assert.deepEqual(again.failed, { code: 4900, reason: `Can't reach OBS at ${OBS_ADDRESS}` });
    });
  }
});
