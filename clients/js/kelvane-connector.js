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
// The program's 1001 as it quits; OBS's own 1001 says "Server stopping.".
const PROGRAM_QUIT_TEXT = 'going away';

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

// On the wire a write without content deletes: null and undefined must never
// get there from save() or create(), only from remove().
function refuseNoContent(what, data) {
  if (data !== null && data !== undefined) return null;
  return Promise.reject(new TypeError(`${what}: the content is ${data}; a profile's content is any JSON value except null. To delete, use remove()`));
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

const LOCAL_NETWORK_PERMISSIONS = ['loopback-network', 'local-network-access', 'local-network'];

// True only when the browser says local-network access is denied for this
// page. Unknown permission names throw in most browsers: that means "can't
// tell", never "blocked".
async function browserDeniesLocalNetwork() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions || typeof permissions.query !== 'function') return false;
  for (const name of LOCAL_NETWORK_PERMISSIONS) {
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
export async function detect({ address = DEFAULT_ADDRESS, timeoutMs = 3000, fetch: fetchFn, WebSocket: ws, downloadUrl } = {}) {
  const doFetch = fetchFn ?? globalThis.fetch?.bind(globalThis);
  const WebSocketCtor = ws ?? globalThis.WebSocket;
  // The page's own download address: the program never calls out, so the
  // panel is where users learn where to get it (and of updates).
  const download = downloadUrl ? { downloadUrl: String(downloadUrl) } : {};
  const messageOf = (status) => (status === 'not-running' && downloadUrl
    ? MESSAGES[status].replace('Make sure it is running.', `Make sure it is running, or download it from ${downloadUrl}.`)
    : MESSAGES[status]);
  const result = (status, extra = {}) => ({ status, address, ...extra, ...download, message: messageOf(status) });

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

// obs-websocket 5's own close codes, passed through /obs unchanged. Only an
// unknown reason may pass by itself; the others need the user, a new page or
// a new OBS.
const OBS_CLOSES = {
  4000: ['obs-unknown', 'OBS closed the connection for an unknown reason', true],
  4002: ['obs-protocol', 'OBS could not decode a message from this page', false],
  4003: ['obs-protocol', 'A message from this page lacked a field OBS needs', false],
  4004: ['obs-protocol', 'A message from this page had a field of the wrong type', false],
  4005: ['obs-protocol', 'A message from this page had a field with a wrong value', false],
  4006: ['obs-protocol', 'OBS does not know a message this page sent', false],
  4007: ['obs-protocol', 'This page sent a request before identifying with OBS', false],
  4008: ['obs-protocol', 'This page identified with OBS twice', false],
  4009: ['obs-auth-failed', 'OBS refused the password. Check it in OBS: Tools, WebSocket Server Settings', false],
  4010: ['obs-unsupported-rpc', 'This OBS speaks another version of obs-websocket than this page: update OBS or the page', false],
  4011: ['obs-session-invalidated', 'OBS ended this session (someone disconnected it in OBS)', false],
  4012: ['obs-unsupported-feature', 'This OBS lacks a feature this page asked for: update OBS', false],
};

/**
 * What a close of an /obs or /files socket means, for the user, and whether
 * connecting again by itself may help (`retry`: with back-off).
 */
export function classifyClose(code, reason = '') {
  const text = String(reason ?? '');
  const said = text ? `: ${text}` : '';
  const obs = OBS_CLOSES[code];
  if (obs) return { kind: obs[0], message: `${obs[1]}${said && code !== 4009 ? ` (${text})` : ''}.`, retry: obs[2] };
  switch (code) {
    case BAD_TARGET:
      // The other 4901 text ends with "isn't on this network"; a long host can
      // cut that ending off (reasons are cut to 123 bytes), so test the fixed one.
      return text === BAD_TARGET_TEXT
        ? { kind: 'bad-address', message: 'The OBS address is not valid. Check the OBS computer and port in Connections.', retry: false }
        : { kind: 'not-on-network', message: `OBS must be on this computer or on the local network${said}`, retry: false };
    case UNREACHABLE:
      return text.startsWith(NOT_OBS_PREFIX)
        ? { kind: 'not-obs', message: `Another program answers at the OBS address, or OBS refused the connection; check the port${said}`, retry: true }
        : { kind: 'obs-unreachable', message: `OBS can't be reached: is it running with its WebSocket server on, and are the address and port right${said ? ` (${text})` : ''}?`, retry: true };
    case REFUSED_ORIGIN:
      return { kind: 'not-allowed', message: "This web page isn't allowed to use the Kelvane Overlay Connector.", retry: false };
    case 1000:
      return { kind: 'closed', message: 'The connection was closed.', retry: false };
    case 1001:
      // The program quitting, or OBS quitting ("Server stopping."): either
      // may come back.
      return text === PROGRAM_QUIT_TEXT
        ? { kind: 'program-quit', message: 'Kelvane Overlay Connector quit or is restarting.', retry: true }
        : { kind: 'going-away', message: `The other end is closing or restarting${said}`, retry: true };
    case 1006:
      // No close frame: the program (or OBS behind /obs) died or was killed,
      // the computer slept, or nothing answered.
      return { kind: 'connection-lost', message: 'The connection was lost: Kelvane Overlay Connector or OBS quit or restarted.', retry: true };
    case 1009:
      return { kind: 'too-big', message: 'A request was too big for Kelvane Overlay Connector.', retry: false };
    default:
      return { kind: 'other', message: `The connection ended (${code}${said})`, retry: true };
  }
}

/** Compares two 'x.y.z' versions: negative when a is older than b, 0 when equal, positive when newer. */
export function compareVersions(a, b) {
  const parts = (v) => String(v ?? '').split('.').map((n) => Number.parseInt(n, 10) || 0);
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

/**
 * The browser's local-network permission for this page: 'granted', 'prompt'
 * (a request now makes the browser ask the user), 'denied', or 'unknown'
 * (the browser does not tell; node).
 */
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions || typeof permissions.query !== 'function') return 'unknown';
  for (const name of LOCAL_NETWORK_PERMISSIONS) {
    try {
      const status = await permissions.query({ name });
      if (['granted', 'prompt', 'denied'].includes(status?.state)) return status.state;
    } catch {
      // not a permission this browser knows
    }
  }
  return 'unknown';
}

/**
 * Keeps an obs-websocket-js 5 instance connected to OBS through /obs:
 * connects, and after every close that classifyClose marks `retry`, connects
 * again after a back-off with jitter. `onStatus` hears each step. Returns
 * { stop() }; stop() also disconnects.
 */
export function keepObsConnected(obs, { host, port, password, address = DEFAULT_ADDRESS, minDelayMs = 1000, maxDelayMs = 30000, timeoutMs = 15000, onStatus = () => {} } = {}) {
  const url = obsRelayUrl({ host, port, address });
  let delay = minDelayMs;
  let timer = null;
  let stopped = false;
  let attempt = 0;

  const retryAfter = (close) => {
    if (stopped) return;
    if (!close.retry) {
      onStatus({ state: 'failed', ...close });
      return;
    }
    attempt += 1;
    const waitMs = Math.round(delay / 2 + Math.random() * (delay / 2));
    delay = Math.min(delay * 2, maxDelayMs);
    onStatus({ state: 'reconnecting', attempt, waitMs, ...close });
    timer = setTimeout(run, waitMs);
  };

  const onClosed = (err) => {
    if (stopped) return;
    retryAfter({ code: err?.code ?? 1006, ...classifyClose(err?.code ?? 1006, err?.message ?? '') });
  };

  async function run() {
    timer = null;
    if (stopped) return;
    onStatus({ state: 'connecting', attempt });
    obs.off?.('ConnectionClosed', onClosed);
    let deadline;
    try {
      const timeout = new Promise((_, reject) => {
        deadline = setTimeout(() => reject({ code: 0, message: 'No answer from OBS' }), timeoutMs);
      });
      const hello = await Promise.race([obs.connect(url, password), timeout]);
      if (stopped) return;
      delay = minDelayMs;
      attempt = 0;
      obs.once?.('ConnectionClosed', onClosed);
      onStatus({ state: 'connected', ...hello });
    } catch (err) {
      // Not awaited: after a refusal there may be nothing left to close.
      Promise.resolve(obs.disconnect()).catch(() => {});
      // A time-out (code 0) is worth another try, like a lost connection.
      const code = err?.code || 1006;
      retryAfter({ code, ...classifyClose(code, err?.code ? err.message : '') });
    } finally {
      clearTimeout(deadline);
    }
  }

  run();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      obs.off?.('ConnectionClosed', onClosed);
      return Promise.resolve(obs.disconnect()).catch(() => {});
    },
  };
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
  #refused = false;
  #attempt = 0;
  #state = 'stopped';
  #syncWaiters = [];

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
  /** One word for what the page shows; a 'state' event comes whenever it changes. */
  get state() { return this.#state; }

  /**
   * Resolves with the profiles once a snapshot has arrived and the folder is
   * 'ok' (at once when that holds now). Rejects only when close() is called
   * or the page is refused (4902) before then.
   */
  whenSynced() {
    if (this.#synced) return Promise.resolve(this.#profiles);
    return new Promise((resolve, reject) => this.#syncWaiters.push({ resolve, reject }));
  }

  #settleWaiters(failure) {
    const waiters = this.#syncWaiters;
    this.#syncWaiters = [];
    for (const w of waiters) failure ? w.reject(failure) : w.resolve(this.#profiles);
  }

  #updateState() {
    let state;
    if (this.#refused) state = 'not-allowed';
    else if (this.#stopped) state = 'stopped';
    else if (!this.#connected) state = this.#attempt > 0 ? 'reconnecting' : 'connecting';
    else if (this.#folder?.state === 'missing') state = 'folder-missing';
    else if (this.#folder?.state === 'none') state = 'no-folder';
    else if (this.#synced) state = 'live';
    else state = 'connecting';
    if (state === this.#state) return;
    this.#state = state;
    this.#emit('state', { state });
  }

  profile(path) { return this.#profiles.get(path); }

  /** An editable copy of a profile: saving through it sends the version it was loaded at. */
  open(path) {
    const held = this.#profiles.get(path);
    return new Edit(this, path, held ? copyOf(held.data) : null, held ? held.v : null);
  }

  connect() {
    if (!this.#stopped) return;
    this.#stopped = false;
    this.#refused = false;
    this.#attempt = 0;
    this.#delay = this.#minReconnectMs;
    this.#updateState();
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
    this.#updateState();
    this.#settleWaiters(new Error('FilesClient closed'));
  }

  choose() {
    return this.#send({ op: 'choose' });
  }

  save(path, data, options) {
    if (!options || !Object.hasOwn(options, 'base')) {
      return Promise.reject(new TypeError('save: pass { base } — the version the editor loaded, or null for a new file'));
    }
    const refused = refuseNoContent('save', data);
    if (refused) return refused;
    return this.#write(path, data, options.base);
  }

  create(path, data) {
    return refuseNoContent('create', data) ?? this.save(path, data, { base: null });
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
      this.#updateState();
      this.#send({ op: 'hello', sync: true });
    };
    ws.onmessage = (ev) => this.#receive(textOf(ev.data));
    ws.onerror = () => {};
    ws.onclose = (ev) => {
      if (this.#ws !== ws) return;
      this.#ws = null;
      // A refused page must not retry: the user has to open an allowed page.
      if (ev.code === REFUSED_ORIGIN) {
        this.#refused = true;
        this.#stopped = true;
      }
      this.#lost(ev.code, ev.reason ?? '');
      if (this.#stopped) {
        this.#updateState();
        if (this.#refused) this.#settleWaiters(new Error("This web page isn't allowed to use the Kelvane Overlay Connector"));
      } else {
        this.#scheduleReconnect();
      }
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
    const { kind, retry } = classifyClose(code, reason);
    this.#emit('closed', { code, reason, kind, retry });
  }

  #scheduleReconnect() {
    if (this.#stopped) return;
    const wait = this.#delay / 2 + Math.random() * (this.#delay / 2);
    this.#delay = Math.min(this.#delay * 2, this.#maxReconnectMs);
    this.#attempt += 1;
    this.#updateState();
    this.#emit('reconnecting', { attempt: this.#attempt, waitMs: Math.round(wait) });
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
    this.#attempt = 0;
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
        this.#updateState();
        break;
      }
      case 'all': {
        const files = new Map();
        for (const [path, f] of Object.entries(msg.files ?? {})) files.set(path, { v: f.v, data: f.data });
        this.#profiles = files;
        this.#synced = true;
        this.#stale = false;
        this.#emit('sync', { profiles: files });
        this.#updateState();
        this.#settleWaiters(null);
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
        // file's last valid content, and a removal comes as 'changed'. A
        // newer version than the one held moves the list: say so as a change.
        if (msg.v && this.#profiles.get(msg.path)?.v !== msg.v) {
          this.#hold(msg.path, msg.v, msg.data);
          this.#emit('changed', { path: msg.path, v: msg.v, data: msg.data ?? null });
        }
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
  #conflicted = false;
  constructor(client, path, data, v) {
    this.#client = client;
    this.path = path;
    this.data = data;
    this.loaded = copyOf(data);
    this.v = v;
  }

  /**
   * True when the folder as held now, or the last save's conflict, shows a
   * version of this file other than the one this copy is based on: the next
   * save would be a conflict.
   */
  get outdated() {
    return this.#conflicted || (this.#client.profile(this.path)?.v ?? null) !== this.v;
  }

  /**
   * Saves `data` (no argument: this.data) with the version this copy was
   * loaded at. On 'wrote' the copy moves to the new version; on 'conflict' it
   * stays, and the result carries the disk's content: take(result), or merge
   * and rebase(result) before saving again.
   */
  async save(...args) {
    const data = args.length ? args[0] : this.data;
    const result = await this.#client.save(this.path, data, { base: this.v });
    if (result.status === 'wrote') {
      this.data = data;
      this.loaded = copyOf(data);
      this.v = result.v;
      this.#conflicted = false;
    } else if (result.status === 'conflict') {
      this.#conflicted = true;
    }
    return result;
  }

  /** Deletes the file, if it is still at the version this copy was loaded at. */
  async remove() {
    const result = await this.#client.remove(this.path, { base: this.v });
    if (result.status === 'wrote') {
      this.data = null;
      this.loaded = null;
      this.v = null;
      this.#conflicted = false;
    } else if (result.status === 'conflict') {
      this.#conflicted = true;
    }
    return result;
  }

  /**
   * After a conflict, keeping this copy's content (or a merge of it): the next
   * save is based on the disk's version the conflict showed, and `loaded`
   * becomes the disk's content, the base of the next three-way merge.
   */
  rebase(conflict) {
    this.v = conflict.v ?? null;
    this.loaded = copyOf(conflict.data ?? null);
    this.#conflicted = false;
  }

  /** "Take theirs": this copy becomes the disk's content and version (null for a file gone or damaged). */
  take(conflict) {
    this.rebase(conflict);
    this.data = copyOf(this.loaded);
  }

  /** Takes the profile as held now (after a sync or changed showed it moved): content and version. */
  reload() {
    const held = this.#client.profile(this.path);
    this.take({ v: held?.v ?? null, data: held?.data ?? null });
  }
}
