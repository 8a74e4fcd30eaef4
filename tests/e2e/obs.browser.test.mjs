// Panels in a real Chromium talk to the real OBS Studio (obs-websocket 5.1)
// through /obs with obs-websocket-js and a password, as streamers' control
// panels do: identify, requests, events, large messages, a wrong password,
// two panels at once, and OBS going away. Where a page connected to OBS
// directly is the reference, the relayed page must see exactly the same.
//
// What OBS itself does here, unlike the node ws stand-in of relay.test.mjs:
// - It takes obswebsocket.json and declines the permessage-deflate that
//   Chromium offers: no extension, frames go uncompressed (compressed
//   frames are covered by the stand-in).
// - A wrong password ends the session after Identify with 4009
//   "Authentication failed.".
// - Quitting it from its window closes each session with 1001 "Server
//   stopping." about half a second after Ctrl+Q; OBS 29 has no TERM handler
//   and dies without a close frame, so pages see 1006. Both are cases.
// - 1 Mi characters of mixed UTF-8 (1.77 MB) make a 1.97 MB request once
//   JSON-escaped; the answer and the InputCreated event (5.1 carries the
//   settings in it) are as large. Creating and reading back took 0.5-3 s on
//   a busy 2-core machine. The text goes in a member the color source does
//   not read (OBS cuts `text`).
// - GetStats counts each session's own messages, Identify and the GetStats
//   itself included: that tells two panels' sessions apart.
// The Windows program under Wine shows the same closes and bytes.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, openPageIn, servePages } from './browser.mjs';
import { changeLine, startProgram } from './kelvane.mjs';
import { startObs } from './obs_studio.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const PASSWORD = 'relay-test-password';
const OBS_ADDRESS = '127.0.0.1:4455';

let browser;
let server;
let origin;
let program;
let obs;

const files = {
  '/': [path.join(here, 'pages', 'obs-panel.html'), 'text/html; charset=utf-8'],
  '/obs-ws.global.js': [path.join(here, 'node_modules', 'obs-websocket-js', 'dist',
    'obs-ws.global.js'), 'text/javascript'],
  '/clients/js/kelvane-connector.js': [path.join(repo, 'clients', 'js', 'kelvane-connector.js'),
    'text/javascript'],
};

before(async () => {
  server = await servePages(files);
  origin = `http://localhost:${server.port}`;
  // Whatever did start is stopped by after(), also when something else did not.
  const started = await Promise.allSettled([launchChromium(), startObs({ password: PASSWORD }),
    startProgram()]);
  [browser, obs, program] = started.map((s) => s.value);
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await obs?.stop();
  await server?.close();
});

function openPage(t) {
  return openPageIn(browser, t, `${origin}/`);
}

// Connects panel `name` of the page through /obs (the library's URL) or
// straight to OBS.
function connectPanel(page, name, { via = 'relay', password = PASSWORD } = {}) {
  return page.evaluate(([n, v, p, obsAddress]) => connect(n, v === 'relay'
    ? obsRelayUrl({ host: '127.0.0.1', port: 4455 }) : `ws://${obsAddress}`, p),
  [name, via, password, OBS_ADDRESS]);
}

// A panel on its own page, identified with OBS through /obs.
async function panel(t, name) {
  const page = await openPage(t);
  const answer = await connectPanel(page, name);
  assert.equal(answer.failed, undefined, JSON.stringify(answer.failed));
  return { page, answer };
}

async function request(page, name, type, data) {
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
    assert.equal(answer.extensions, '');
  });

  await t.test('a request and its answer', async () => {
    const version = await request(page, 'a', 'GetVersion');
    assert.match(version.obsWebSocketVersion, /^5\.1\.\d+$/);
    assert.equal(version.rpcVersion, 1);
  });

  await t.test('an event reaches the page', async () => {
    await request(page, 'a', 'CreateScene', { sceneName: 'Event scene' });
    await request(page, 'a', 'SetCurrentProgramScene', { sceneName: 'Event scene' });
    await waitForEvent(page, 'a', 'CurrentProgramSceneChanged', { sceneName: 'Event scene' });
  });

  await t.test('a large message both ways', async () => {
    const result = await page.evaluate(() => roundTrip('a', 'Large input', 'Event scene', 1 << 20));
    assert.equal(result.failed, undefined, JSON.stringify(result.failed));
    t.diagnostic(`${result.requestBytes} bytes out, ${result.answerBytes} back, ${result.ms} ms`);
    assert.equal(result.answered, result.sent);
    assert.equal(result.identical, true);
    await waitForEvent(page, 'a', 'InputCreated', { inputName: 'Large input' });
    assert.equal(await page.evaluate(() => eventCarriesPayload('a', 'Large input')), true);
  });
});

test("a wrong password: OBS's close reaches the page unchanged", async (t) => {
  const page = await openPage(t);
  const password = 'not the password';
  const direct = await connectPanel(page, 'direct', { via: 'direct', password });
  const relayed = await connectPanel(page, 'relayed', { password });
  assert.deepEqual(direct, { failed: { code: 4009, reason: 'Authentication failed.' } });
  assert.deepEqual(relayed, direct);
});

test('two panels at once, each with its own session, both receive an event', async (t) => {
  const from = program.lines.length;
  const a = await panel(t, 'a');
  const b = await panel(t, 'b');
  await program.waitForLine(changeLine(2, OBS_ADDRESS, origin), { from });
  // OBS counts each session's messages: Identify, two requests, GetStats.
  await request(a.page, 'a', 'GetVersion');
  await request(a.page, 'a', 'GetVersion');
  const counted = async (p, n) => (await request(p.page, n, 'GetStats')).webSocketSessionIncomingMessages;
  assert.deepEqual([await counted(a, 'a'), await counted(b, 'b')], [4, 2]);

  await request(b.page, 'b', 'CreateScene', { sceneName: 'Two panels' });
  await request(a.page, 'a', 'SetCurrentProgramScene', { sceneName: 'Two panels' });
  await Promise.all([[a, 'a'], [b, 'b']].map(([p, n]) => waitForEvent(p.page, n,
    'CurrentProgramSceneChanged', { sceneName: 'Two panels' })));
});

// The page learns what a page connected to OBS directly learns.
test("OBS going away closes the page's socket, and /obs then says OBS is unreachable", async (t) => {
  const ways = [
    ['OBS quits', (o) => o.quit(), { code: 1001, reason: 'Server stopping.' }, 'going-away'],
    ['OBS is killed', (o) => o.stop(), { code: 1006, reason: '' }, 'connection-lost'],
  ];
  for (const [name, end, expected, kind] of ways) {
    await t.test(name, async (tt) => {
      if (!obs.running()) obs = await startObs({ password: PASSWORD });
      const page = await openPage(tt);
      const relayed = await connectPanel(page, 'relayed');
      const direct = await connectPanel(page, 'direct', { via: 'direct' });
      assert.equal(relayed.failed ?? direct.failed, undefined);
      await end(obs);
      await obs.stop();
      await page.waitForFunction(() => closed('relayed') !== null && closed('direct') !== null);
      const seen = await page.evaluate(() => ({ relayed: closed('relayed'), direct: closed('direct') }));
      assert.deepEqual(seen, { relayed: expected, direct: expected });
      assert.equal(await page.evaluate(({ code, reason }) => classifyClose(code, reason).kind,
        seen.relayed), kind);
      const again = await connectPanel(page, 'again');
      assert.deepEqual(again.failed, { code: 4900, reason: `Can't reach OBS at ${OBS_ADDRESS}` });
      assert.equal(await page.evaluate(({ code, reason }) => classifyClose(code, reason).kind,
        again.failed), 'obs-unreachable');
    });
  }
});
