// OBS Studio itself as the peer of /obs: headless on a display of its own
// (scripts/obs-headless.sh), its WebSocket server on a loopback port, with
// a password.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts',
  'obs-headless.sh');

// Resolves once OBS's WebSocket server accepts connections. stop() ends
// OBS (OBS 29 dies on TERM without closing its sockets) and removes its
// settings folder; quit() quits it the way a user does, from its window
// (Ctrl+Q), so that it shuts down its WebSocket server first.
export async function startObs({ port = 4455, password = 'obs-test-password' } = {}) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvane-obs-'));
  const child = spawn(script, [folder, String(port), password], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ready = await new Promise((resolve) => {
    child.stdout.on('data', (chunk) => { if (String(chunk).includes('ready')) resolve(true); });
    exited.then(() => resolve(false));
  });
  const running = () => child.exitCode === null && child.signalCode === null;
  const stop = async () => {
    if (running()) child.kill('SIGTERM');
    await exited;
    fs.rmSync(folder, { recursive: true, force: true });
  };
  const quit = async () => {
    const display = fs.readFileSync(path.join(folder, 'display'), 'utf8').trim();
    const env = { ...process.env, DISPLAY: display };
    const press = () => new Promise((resolve, reject) => execFile('xdotool', ['search', '--name',
      '^OBS ', 'windowfocus', '--sync', 'key', 'ctrl+q'], { env, timeout: 10000 },
    (err) => (err ? reject(err) : resolve())));
    // A key pressed while the window is still taking the focus can be
    // lost: it is pressed again while OBS runs on. Once OBS is quitting, a
    // second one changes nothing.
    const deadline = Date.now() + 15000;
    while (running()) {
      if (Date.now() > deadline) throw new Error('OBS Studio did not quit within 15 s');
      await press().catch(() => {});  // its window may be gone already
      let timer;
      await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, 3000); })])
        .finally(() => clearTimeout(timer));
    }
  };
  if (!ready) {
    await stop();
    throw new Error(`OBS Studio did not start: ${stderr.trim()}`);
  }
  return { port, password, folder, running, stop, quit, exited };
}
