// Client library for control-panel pages that talk to Kelvane Overlay Connector:
// detection, the /files shared folder and the /obs relay's close codes.
// No dependencies; runs in browsers and in node >= 20 given fetch and a
// WebSocket constructor. The wire is described in docs/protocol.md.

export const DEFAULT_ADDRESS = '127.0.0.1:4456';

const STATUS_LINE = /^Kelvane Overlay Connector (\d+\.\d+\.\d+) is running\.$/m;
const REFUSED_ORIGIN = 4902;
const BAD_TARGET = 4901;
const UNREACHABLE = 4900;
// The two 4901 and the two 4900 refusals differ only in their reason text.
const BAD_TARGET_TEXT = 'Check the OBS computer and port in Connections';
const NOT_OBS_PREFIX = 'Something answered at ';

function resolveWebSocket(given) {
  const ctor = given ?? globalThis.WebSocket;
  if (typeof ctor !== 'function') {
    throw new TypeError('No WebSocket constructor: pass one as the WebSocket option');
  }
  return ctor;
}

function textOf(data) {
  if (typeof data === 'string') return data;
  // node's ws hands over Buffers (Uint8Array) for some paths; decode them as UTF-8.
  if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return new TextDecoder().decode(data);
  return String(data);
}

function copyOf(value) {
  if (value === null || typeof value !== 'object') return value;
  return typeof structuredClone === 'function' ? structuredClone(value) : JSON.parse(JSON.stringify(value));
}

// Runs `start(signal)` with an abort after `ms`; resolves with its value or
// { failed: reason } instead of rejecting.
async function settle(ms, start) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return { value: await start(controller.signal) };
  } catch (err) {
    return { failed: controller.signal.aborted ? 'timeout' : (err?.message ?? String(err)) };
  } finally {
    clearTimeout(timer);
  }
}

// True only when the browser says local-network access is denied for this
// page. Unknown permission names throw in most browsers: that means "can't
// tell", never "blocked".
async function browserDeniesLocalNetwork() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions || typeof permissions.query !== 'function') return false;
  for (const name of ['local-network-access', 'loopback-network', 'local-network']) {
    try {
      const status = await permissions.query({ name });
      if (status?.state === 'denied') return true;
    } catch {
      // not a permission this browser knows
    }
  }
  return false;
}

// Opens /files and says what happened first: 'refused' (open, then 4902),
// 'answered' (the program sent its folder message), 'failed' (no upgrade:
// closed before opening), or 'timeout'.
function probeSockets(WebSocketCtor, address, timeoutMs) {
  return new Promise((resolve) => {
    let ws;
    let opened = false;
    let done = false;
    const finish = (outcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { ws.close(); } catch { /* already closed */ }
      resolve(outcome);
    };
    const timer = setTimeout(() => finish('timeout'), timeoutMs);
    try {
      ws = new WebSocketCtor(`ws://${address}/files`);
    } catch {
      finish('failed');
      return;
    }
    ws.onopen = () => {
      opened = true;
      // Without sync the program answers with its folder message only.
      try { ws.send(JSON.stringify({ op: 'hello' })); } catch { /* close follows */ }
    };
    ws.onmessage = () => finish('answered');
    ws.onerror = () => { if (!opened) finish('failed'); };
    ws.onclose = (ev) => finish(opened && ev.code === REFUSED_ORIGIN ? 'refused' : opened ? 'closed' : 'failed');
  });
}

/**
 * Finds out whether the program runs and whether this page may use it.
 * Resolves (never rejects) with { status, address, version?, message }.
 */
export async function detect({ address = DEFAULT_ADDRESS, timeoutMs = 3000, fetch: fetchFn, WebSocket: ws } = {}) {
  const doFetch = fetchFn ?? globalThis.fetch?.bind(globalThis);
  const WebSocketCtor = ws ?? globalThis.WebSocket;
  const result = (status, extra = {}) => ({ status, address, ...extra, message: extra.message ?? MESSAGES[status] });

  if (await browserDeniesLocalNetwork()) return result('blocked');
  if (typeof doFetch !== 'function') throw new TypeError('No fetch: pass one as the fetch option');

  const url = `http://${address}/`;
  const cors = await settle(timeoutMs, async (signal) => {
    const res = await doFetch(url, { mode: 'cors', cache: 'no-store', credentials: 'omit', signal });
    return { ok: res.ok, text: await res.text() };
  });
  if (cors.value) {
    const m = cors.value.ok ? STATUS_LINE.exec(cors.value.text) : null;
    if (!m) return result('other-program');
    // Where fetch knows no CORS (node), the sockets are the only place the
    // origin is checked; in a browser this also shows the sockets get through.
    if (typeof WebSocketCtor === 'function' && (await probeSockets(WebSocketCtor, address, timeoutMs)) === 'refused') {
      return result('not-allowed', { version: m[1] });
    }
    return result('running', { version: m[1] });
  }

  // The CORS fetch failed: nothing listens, or the answer had no CORS header
  // for this origin. An opaque (no-cors) fetch only fails when nothing answers HTTP.
  const opaque = await settle(timeoutMs, (signal) => doFetch(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal }));
  if (opaque.failed) return result('not-running');
  if (typeof WebSocketCtor !== 'function') return result('other-program');
  switch (await probeSockets(WebSocketCtor, address, timeoutMs)) {
    case 'refused': return result('not-allowed');
    // Sockets work but the status line was unreadable: a build without CORS answers.
    case 'answered': return result('running', { version: null });
    default: return result('other-program');
  }
}

const MESSAGES = {
  'running': 'Kelvane Overlay Connector is running.',
  'not-allowed': "This web page isn't allowed to use the Kelvane Overlay Connector.",
  'other-program': 'Another program answers on the Kelvane Overlay Connector\'s port.',
  'not-running': "Can't reach Kelvane Overlay Connector. Make sure it is running. If your browser asked whether this page may connect to devices on your network, allow it.",
  'blocked': 'The browser blocks this page from reaching programs on this computer. Allow local network access for this site in the browser\'s settings.',
};

/** ws://<address>/obs?host=..&port=.. with both values encoded; no port = OBS's default 4455. */
export function obsRelayUrl({ host, port, address = DEFAULT_ADDRESS } = {}) {
  if (typeof host !== 'string') throw new TypeError('obsRelayUrl: host must be a string');
  let url = `ws://${address}/obs?host=${encodeURIComponent(host)}`;
  if (port !== undefined && port !== null && port !== '') url += `&port=${encodeURIComponent(String(port))}`;
  return url;
}

/** What a close of an /obs or /files socket means, for the user. */
export function classifyClose(code, reason = '') {
  const text = String(reason ?? '');
  const said = text ? `: ${text}` : '';
  switch (code) {
    case BAD_TARGET:
      // The other 4901 text ends with "isn't on this network"; a long host can
      // cut that ending off (reasons are cut to 123 bytes), so test the fixed one.
      return text === BAD_TARGET_TEXT
        ? { kind: 'bad-address', message: 'The OBS address is not valid. Check the OBS computer and port in Connections.' }
        : { kind: 'not-on-network', message: `OBS must be on this computer or on the local network${said}` };
    case UNREACHABLE:
      return text.startsWith(NOT_OBS_PREFIX)
        ? { kind: 'not-obs', message: `Another program answers at the OBS address, or OBS refused the connection; check the port${said}` }
        : { kind: 'obs-unreachable', message: `OBS can't be reached: is it running with its WebSocket server on, and are the address and port right${said ? ` (${text})` : ''}?` };
    case REFUSED_ORIGIN:
      return { kind: 'not-allowed', message: "This web page isn't allowed to use the Kelvane Overlay Connector." };
    case 1001:
      // On /obs this is OBS quitting ("Server stopping."), passed through.
      return { kind: 'going-away', message: `The other end is closing or restarting${said}` };
    case 1006:
      // No close frame: the program (or OBS behind /obs) quit or was stopped.
      return { kind: 'connection-lost', message: 'The connection was lost: Kelvane Overlay Connector or OBS quit or restarted.' };
    case 1009:
      return { kind: 'too-big', message: 'A request was too big for Kelvane Overlay Connector.' };
    default:
      return { kind: 'other', message: `The connection ended (${code}${said})` };
  }
}

/**
 * The shared profiles folder over ws://<address>/files, kept in memory and in
 * sync; reconnects by itself. See kelvane-connector.d.ts for the contract.
 */
export class FilesClient extends EventTarget {
  #address;
  #WebSocket;
  #requestTimeoutMs;
  #minReconnectMs;
  #maxReconnectMs;
  #ws = null;
  #connected = false;
  #synced = false;
  #stale = false;
  #folder = null;
  #profiles = new Map();
  #pending = new Map(); // id -> { path, data, resolve, timer }; resolve null once timed out
  #nextId = 1;
  #delay;
  #retry = null;
  #stopped = true;

  constructor({ address = DEFAULT_ADDRESS, WebSocket: ws, requestTimeoutMs = 15000, minReconnectMs = 500, maxReconnectMs = 10000 } = {}) {
    super();
    this.#address = address;
    this.#WebSocket = resolveWebSocket(ws);
    this.#requestTimeoutMs = requestTimeoutMs;
    this.#minReconnectMs = minReconnectMs;
    this.#maxReconnectMs = Math.max(maxReconnectMs, minReconnectMs);
    this.#delay = minReconnectMs;
  }

  get connected() { return this.#connected; }
  get synced() { return this.#synced; }
  /** True while the held profiles may be out of date: disconnected, or the folder is "missing". */
  get stale() { return this.#stale; }
  get folder() { return this.#folder ? { ...this.#folder } : null; }
  get profiles() { return this.#profiles; }
  get address() { return this.#address; }

  profile(path) { return this.#profiles.get(path); }

  /** An editable copy of a profile: saving through it sends the version it was loaded at. */
  open(path) {
    const held = this.#profiles.get(path);
    return new Edit(this, path, held ? copyOf(held.data) : null, held ? held.v : null);
  }

  connect() {
    if (!this.#stopped) return;
    this.#stopped = false;
    this.#delay = this.#minReconnectMs;
    this.#open();
  }

  close() {
    this.#stopped = true;
    clearTimeout(this.#retry);
    this.#retry = null;
    const ws = this.#ws;
    this.#ws = null;
    if (ws) {
      this.#detach(ws);
      try { ws.close(1000); } catch { /* already closing */ }
      this.#lost(1000, '');
    }
  }

  choose() {
    return this.#send({ op: 'choose' });
  }

  save(path, data, options) {
    if (!options || !Object.hasOwn(options, 'base')) {
      return Promise.reject(new TypeError('save: pass { base } — the version the editor loaded, or null for a new file'));
    }
    if (data === undefined) return Promise.reject(new TypeError('save: data is undefined (that would delete the file); use remove()'));
    return this.#write(path, data, options.base);
  }

  create(path, data) {
    return this.save(path, data, { base: null });
  }

  remove(path, options) {
    if (!options || !Object.hasOwn(options, 'base')) {
      return Promise.reject(new TypeError('remove: pass { base } — the version the editor loaded'));
    }
    return this.#write(path, null, options.base);
  }

  #write(path, data, base) {
    if (!this.#connected) return Promise.resolve({ status: 'error', path, error: 'Not connected' });
    const id = this.#nextId++;
    const request = { op: 'write', id, path };
    if (base !== null && base !== undefined && base !== '') request.base = base;
    if (data !== null) request.data = data;
    return new Promise((resolve) => {
      const entry = { path, data, resolve, timer: null };
      entry.timer = setTimeout(() => {
        // Keep the entry: a late answer still updates the held profiles.
        entry.resolve = null;
        resolve({ status: 'error', path, error: 'Timed out' });
      }, this.#requestTimeoutMs);
      this.#pending.set(id, entry);
      if (!this.#send(request)) this.#answer(id, { status: 'error', path, error: 'Connection lost' });
    });
  }

  #answer(id, result) {
    const entry = this.#pending.get(id);
    if (!entry) return;
    this.#pending.delete(id);
    clearTimeout(entry.timer);
    entry.resolve?.(result);
  }

  #send(message) {
    if (!this.#connected || !this.#ws) return false;
    try {
      this.#ws.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  #open() {
    let ws;
    try {
      ws = new this.#WebSocket(`ws://${this.#address}/files`);
    } catch {
      this.#scheduleReconnect();
      return;
    }
    this.#ws = ws;
    ws.onopen = () => {
      this.#connected = true;
      this.#emit('connection', { connected: true });
      this.#send({ op: 'hello', sync: true });
    };
    ws.onmessage = (ev) => this.#receive(textOf(ev.data));
    ws.onerror = () => {};
    ws.onclose = (ev) => {
      if (this.#ws !== ws) return;
      this.#ws = null;
      this.#lost(ev.code, ev.reason ?? '');
      // A refused page must not retry: the user has to open an allowed page.
      if (!this.#stopped && ev.code !== REFUSED_ORIGIN) this.#scheduleReconnect();
    };
  }

  #detach(ws) {
    ws.onopen = ws.onmessage = ws.onclose = null;
    ws.onerror = () => {};
  }

  #lost(code, reason) {
    const wasConnected = this.#connected;
    this.#connected = false;
    this.#synced = false;
    this.#stale = this.#profiles.size > 0;
    for (const id of [...this.#pending.keys()]) {
      this.#answer(id, { status: 'error', path: this.#pending.get(id).path, error: 'Connection lost' });
    }
    if (wasConnected) this.#emit('connection', { connected: false });
    this.#emit('closed', { code, reason, kind: classifyClose(code, reason).kind });
  }

  #scheduleReconnect() {
    if (this.#stopped) return;
    const wait = this.#delay / 2 + Math.random() * (this.#delay / 2);
    this.#delay = Math.min(this.#delay * 2, this.#maxReconnectMs);
    this.#retry = setTimeout(() => {
      this.#retry = null;
      if (!this.#stopped) this.#open();
    }, wait);
  }

  #receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    // Any message shows the socket is really up: the next failure starts the back-off again.
    this.#delay = this.#minReconnectMs;
    switch (msg.op) {
      case 'folder': {
        this.#folder = { path: msg.path ?? '', picker: !!msg.picker, picking: !!msg.picking, state: msg.state ?? '' };
        if (this.#folder.state === 'missing') {
          this.#synced = false;
          this.#stale = this.#profiles.size > 0;
        } else if (this.#folder.state === 'none') {
          this.#synced = false;
          this.#stale = false;
          this.#profiles = new Map();
        }
        this.#emit('folder', { folder: this.folder });
        break;
      }
      case 'all': {
        const files = new Map();
        for (const [path, f] of Object.entries(msg.files ?? {})) files.set(path, { v: f.v, data: f.data });
        this.#profiles = files;
        this.#synced = true;
        this.#stale = false;
        this.#emit('sync', { profiles: files });
        break;
      }
      case 'changed':
        this.#hold(msg.path, msg.v, msg.data);
        this.#emit('changed', { path: msg.path, v: msg.v ?? null, data: msg.data ?? null });
        break;
      case 'wrote': {
        const entry = this.#pending.get(msg.id);
        const path = msg.path ?? entry?.path;
        // "wrote" carries no data: hold what was sent.
        this.#hold(path, msg.v, entry ? entry.data : null);
        this.#answer(msg.id, { status: 'wrote', path, v: msg.v ?? null });
        break;
      }
      case 'conflict':
        // Nulls mean gone or damaged on disk; the program keeps a damaged
        // file's last valid content, and a removal comes as 'changed'.
        if (msg.v) this.#hold(msg.path, msg.v, msg.data);
        this.#answer(msg.id, { status: 'conflict', path: msg.path, v: msg.v ?? null, data: msg.data ?? null });
        break;
      case 'error':
        this.#answer(msg.id, { status: 'error', path: msg.path, error: String(msg.error ?? 'Error') });
        break;
      default:
        break;
    }
  }

  #hold(path, v, data) {
    if (typeof path !== 'string') return;
    if (v === null || v === undefined) this.#profiles.delete(path);
    else this.#profiles.set(path, { v, data });
  }
}

/** An editor's copy of one profile; created by FilesClient.open(). */
export class Edit {
  #client;
  constructor(client, path, data, v) {
    this.#client = client;
    this.path = path;
    this.data = data;
    this.v = v;
  }

  /**
   * Saves `data` (default: this.data) with the version this copy was loaded
   * at. On 'wrote' the copy moves to the new version; on 'conflict' it stays,
   * and the result carries the disk's content: merge, then call rebase(result).
   */
  async save(data = this.data) {
    const result = await this.#client.save(this.path, data, { base: this.v });
    if (result.status === 'wrote') {
      this.data = data;
      this.v = result.v;
    }
    return result;
  }

  /** Deletes the file, if it is still at the version this copy was loaded at. */
  async remove() {
    const result = await this.#client.remove(this.path, { base: this.v });
    if (result.status === 'wrote') {
      this.data = null;
      this.v = null;
    }
    return result;
  }

  /** After a conflict: the next save is based on the disk's version the conflict showed. */
  rebase(conflict) {
    this.v = conflict.v ?? null;
  }
}
