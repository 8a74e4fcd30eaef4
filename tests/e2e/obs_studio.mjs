// OBS Studio itself as the peer of /obs: headless on a display of its own
// (scripts/obs-headless.sh), its WebSocket server on a loopback port, with
// a password.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'scripts',
  'obs-headless.sh');

// Resolves once OBS's WebSocket server accepts connections. stop() quits
// OBS and removes its settings folder.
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
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(folder, { recursive: true, force: true });
  };
  if (!ready) {
    await stop();
    throw new Error(`OBS Studio did not start: ${stderr.trim()}`);
  }
  return { port, password, folder, stop, exited };
}
