// Debian's Chromium for the browser tests, headless, with a fresh temporary
// profile each launch and nothing that reaches outside the machine.
import fs from 'node:fs';
import http from 'node:http';

import { chromium } from 'playwright-core';

// The pages' host: serves `files` (URL path -> [file, content type]) on a
// port of the system's choosing. On '0.0.0.0' every loopback address
// serves them, so a page can also come from an origin the program refuses.
export async function servePages(files, host = '127.0.0.1') {
  const server = http.createServer((req, res) => {
    const file = files[req.url];
    res.writeHead(file ? 200 : 404,
      { 'Content-Type': file ? file[1] : 'text/plain', 'Cache-Control': 'no-store' });
    res.end(file ? fs.readFileSync(file[0]) : '');
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A page at `url` in a fresh context of a playwright `browser`, closed
// after the test `t`.
export async function openPageIn(browser, t, url) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(url);
  return page;
}

// `extraArgs`: further command-line switches.
export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// Firefox ESR driven by puppeteer-core (WebDriver BiDi), headless, with its
// profile and HOME in a temporary folder that close() removes.
export async function launchFirefox() {
  const { default: puppeteer } = await import('puppeteer-core');
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const home = mkdtempSync(join(tmpdir(), 'kelvane-firefox-'));
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    timeout: 60000,
    userDataDir: join(home, 'profile'),
    env: { ...process.env, HOME: home },
    extraPrefsFirefox: {
      'app.update.enabled': false,
      'browser.safebrowsing.downloads.remote.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
      'toolkit.telemetry.enabled': false,
    },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try { await close(); } finally { rmSync(home, { recursive: true, force: true }); }
  };
  return browser;
}
