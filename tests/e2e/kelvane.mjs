// Runs the real program on its fixed address for the node end-to-end tests,
// and a few raw-socket helpers for exact bytes.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { accessSync, constants, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const HOST = '127.0.0.1';
export const PORT = 4456;
export const PAGE_ORIGIN = 'http://localhost:3000';
export const LOG_PREFIX = String.raw`\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} `;

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The project's version, as the build has it.
export const APP_VERSION =
  /^project\(\S+ VERSION (\S+)/m.exec(readFileSync(path.join(repo, 'CMakeLists.txt'), 'utf8'))[1];

export function binary() {
  const bin = process.env.KELVANE_BIN || path.join(repo, 'build/debug/kelvane-overlay-connector');
  accessSync(bin, constants.X_OK);
  return bin;
}

// What runs the binary: KELVANE_RUNNER (wine64 for the Windows build), else nothing.
function command(args) {
  const runner = (process.env.KELVANE_RUNNER || '').split(' ').filter(Boolean);
  return [...runner, binary(), ...args];
}

// A loopback port where nothing listens.
export function closedPort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, HOST, () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

export function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

function portAnswers() {
  return new Promise((resolve) => {
    const s = net.connect({ host: HOST, port: PORT });
    s.setTimeout(500, () => { s.destroy(); resolve(false); });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Program {
  constructor(args) {
    this.lines = [];
    this.waiters = new Set();
    const [program, ...rest] = command(args);
    this.proc = spawn(program, rest, { stdio: ['ignore', 'ignore', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
    let partial = '';
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        // Windows writes its text streams with CR LF line ends.
        this.lines.push(partial.slice(0, nl).replace(/\r$/, ''));
        partial = partial.slice(nl + 1);
      }
      for (const w of this.waiters) w();
    });
  }

  // Resolves with the index of the first stderr line at or after `from` that
  // matches the whole pattern.
  waitForLine(pattern, { from = 0, timeout = 10000 } = {}) {
    const rx = new RegExp(`^(?:${pattern})$`);
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          if (rx.test(this.lines[i])) {
            done();
            resolve(i);
            return;
          }
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no stderr line matching ${rx} within ${timeout} ms; stderr:\n${this.lines.join('\n')}`));
      }, timeout);
      const done = () => { clearTimeout(timer); this.waiters.delete(check); };
      this.waiters.add(check);
      check();
    });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      try {
        await withDeadline(this.exited, 5000, 'exit after SIGTERM');
      } catch {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
  }
}

// Starts the program headless; the caller must stop it (t.after).
export async function startProgram(...args) {
  for (let end = Date.now() + 5000; await portAnswers();) {
    if (Date.now() > end) throw new Error(`${HOST}:${PORT} is already taken before the test starts`);
    await sleep(100);
  }
  const program = new Program(['--no-tray', ...args]);
  try {
    await program.waitForLine(`${LOG_PREFIX}Kelvane Overlay Connector ${escapeRegExp(APP_VERSION)} listening on 127\\.0\\.0\\.1:4456 .*`);
    if (!(await portAnswers())) throw new Error('the program logged its start but its port does not answer');
  } catch (err) {
    await program.stop();
    throw err;
  }
  return program;
}

export function changeLine(count, address, origin) {
  return LOG_PREFIX + escapeRegExp(`${count} connected (last: ${address} from ${origin})`);
}

export function acceptKey(key) {
  return createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}

// A raw TCP connection that collects everything it receives.
export class RawPeer {
  constructor(socket) {
    this.socket = socket;
    this.data = Buffer.alloc(0);
    this.waiters = new Set();
    this.ended = false;
    socket.on('data', (chunk) => { this.data = Buffer.concat([this.data, chunk]); this.wake(); });
    socket.on('close', () => { this.ended = true; this.wake(); });
    socket.on('error', () => {});
  }

  static connect(port = PORT, host = HOST) {
    return new Promise((resolve, reject) => {
      const s = net.connect({ host, port }, () => resolve(new RawPeer(s)));
      s.once('error', reject);
    });
  }

  wake() { for (const w of this.waiters) w(); }

  // Resolves once `predicate(data)` holds; rejects on close or deadline.
  waitFor(predicate, what, timeout = 10000) {
    return withDeadline(new Promise((resolve, reject) => {
      const check = () => {
        if (predicate(this.data)) { this.waiters.delete(check); resolve(this.data); }
        else if (this.ended) { this.waiters.delete(check); reject(new Error(`${what}: connection closed; got ${JSON.stringify(this.data.toString('latin1'))}`)); }
      };
      this.waiters.add(check);
      check();
    }), timeout, what);
  }

  async readHead(what = 'response head') {
    await this.waitFor((d) => d.includes('\r\n\r\n'), what);
    const end = this.data.indexOf('\r\n\r\n') + 4;
    const head = this.data.subarray(0, end).toString('latin1');
    this.data = this.data.subarray(end);
    return head;
  }

  close() { this.socket.destroy(); }
}

// One unmasked frame, as a server sends it (payloads under 126 bytes).
export function serverFrame(opcode, payload) {
  const body = Buffer.from(payload);
  return Buffer.concat([Buffer.from([0x80 | opcode, body.length]), body]);
}

// One masked frame, as a page sends it (payloads under 126 bytes).
export function clientFrame(opcode, payload) {
  const body = Buffer.from(payload);
  const mask = randomBytes(4);
  const masked = body.map((b, i) => b ^ mask[i % 4]);
  return Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | body.length]), mask, masked]);
}
