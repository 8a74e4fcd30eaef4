// Types for kelvane-connector.js. The wire is described in docs/protocol.md,
// the page's side in docs/panel-authors.md.

/** Where the program listens: '127.0.0.1:4456'. */
export declare const DEFAULT_ADDRESS: '127.0.0.1:4456';

/**
 * The WebSocket constructor used: the browser's own `WebSocket`, node's `ws`
 * (or a subclass of it that sets an origin). Only the handler properties,
 * send() and close() are used.
 */
export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocketLike;

export interface WebSocketLike {
  onopen: ((ev: any) => any) | null;
  onmessage: ((ev: any) => any) | null;
  onclose: ((ev: any) => any) | null;
  onerror: ((ev: any) => any) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

/** Any JSON value: a profile's content. null only stands for "no file". */
export type Json = string | number | boolean | null | Json[] | { [key: string]: Json };

export type DetectionStatus =
  /** The program answers with its status line; this page may use it. */
  | 'running'
  /** The program runs, but refuses this page's origin (close 4902 on its sockets). */
  | 'not-allowed'
  /** Something that is not the program answers HTTP on the port. */
  | 'other-program'
  /** Nothing answers. In a browser this also covers a refused local-network prompt and blocking extensions. */
  | 'not-running'
  /** The browser says local-network access is denied for this page (only where it tells). */
  | 'blocked';

export interface Detection {
  status: DetectionStatus;
  /** The address asked, e.g. '127.0.0.1:4456'. */
  address: string;
  /**
   * 'x.y.z' from the status line. Present for 'running' (null when the sockets
   * answer but the status line was unreadable: a build without CORS answers),
   * and for 'not-allowed' where the status line could be read (node).
   */
  version?: string | null;
  /** A sentence to show the user; for 'not-running' it names `downloadUrl` when one was given. */
  message: string;
  /** The download address passed to detect(), for a link beside the message. */
  downloadUrl?: string;
}

export interface DetectOptions {
  address?: string;
  /** Per step (status fetch, opaque fetch, socket probe); default 3000. */
  timeoutMs?: number;
  /** Default: globalThis.fetch. */
  fetch?: typeof fetch;
  /** Default: globalThis.WebSocket. Used to tell 'not-allowed' and 'other-program'. */
  WebSocket?: WebSocketConstructor;
  /** Where users get the program: named in the 'not-running' message and returned as `downloadUrl`. */
  downloadUrl?: string;
}

/** Never rejects (except for a missing fetch); resolves with what was found. */
export declare function detect(options?: DetectOptions): Promise<Detection>;

export interface ObsTarget {
  /** The OBS computer: name, IPv4, or IPv6 with or without brackets. */
  host: string;
  /** 1-65535; omitted, null or '' = 4455. */
  port?: number | string | null;
  address?: string;
}

/** `ws://127.0.0.1:4456/obs?host=..&port=..`, host and port encoded. */
export declare function obsRelayUrl(target: ObsTarget): string;

export type CloseKind =
  | 'obs-unreachable' // 4900 "Can't reach OBS at H:P": retry with back-off
  | 'not-obs'         // 4900 "Something answered at H:P, but it isn't OBS": retry, suggest checking the port
  | 'bad-address'     // 4901 "Check the OBS computer and port in Connections": don't retry until settings change
  | 'not-on-network'  // 4901 "H isn't on this network": don't retry until settings change
  | 'not-allowed'     // 4902: this page is not an allowed panel; don't retry
  | 'obs-unknown'     // 4000: OBS's close for an unknown reason; retry
  | 'obs-protocol'    // 4002-4008: OBS refused a message of this page (a bug in it); don't retry
  | 'obs-auth-failed' // 4009: wrong OBS password; ask the user, don't retry
  | 'obs-unsupported-rpc'     // 4010: OBS and page speak different obs-websocket versions; don't retry
  | 'obs-session-invalidated' // 4011: someone ended this session in OBS; don't retry by itself
  | 'obs-unsupported-feature' // 4012: this OBS lacks a feature asked for; don't retry
  | 'closed'          // 1000: closed on purpose; don't retry
  | 'program-quit'    // 1001 "going away": the program quit (menu, log out, Ctrl+C, SIGTERM); retry with back-off
  | 'going-away'      // 1001 otherwise: OBS quitting ("Server stopping."); retry with back-off
  | 'connection-lost' // 1006: no close frame; the program (or OBS) died or was killed, the computer slept; retry
  | 'too-big'         // 1009: a request over 64 MiB; don't retry
  | 'other';          // anything else; retry with back-off

export interface CloseMeaning {
  kind: CloseKind;
  /** A sentence to show the user. */
  message: string;
  /** Whether connecting again by itself (with back-off) may help. */
  retry: boolean;
}

export declare function classifyClose(code: number, reason?: string): CloseMeaning;

/** Negative when version a is older than b, 0 when equal, positive when newer ('x.y.z'). */
export declare function compareVersions(a: string, b: string): number;

/**
 * The browser's local-network permission for this page. 'prompt': the first
 * request makes the browser ask the user, so show a Connect button first.
 * 'unknown': the browser does not tell (Firefox, Safari, node).
 */
export declare function localNetworkPermission(): Promise<'granted' | 'prompt' | 'denied' | 'unknown'>;

/** The part of obs-websocket-js 5's OBSWebSocket that keepObsConnected uses. */
export interface ObsWebSocketLike {
  connect(url: string, password?: string): Promise<any>;
  disconnect(): Promise<void>;
  once(event: 'ConnectionClosed', listener: (error: { code: number; message: string }) => void): unknown;
  off(event: 'ConnectionClosed', listener: (error: { code: number; message: string }) => void): unknown;
}

export type ObsStatus =
  | { state: 'connecting'; attempt: number }
  /** Identified with OBS; the rest is obs-websocket-js's connect() result. */
  | { state: 'connected'; [key: string]: unknown }
  /** Closed; connects again after waitMs. */
  | ({ state: 'reconnecting'; attempt: number; waitMs: number; code: number } & CloseMeaning)
  /** Closed for a reason retrying cannot help (retry false): the user has to act; call keepObsConnected again. */
  | ({ state: 'failed'; code: number } & CloseMeaning);

export interface KeepObsOptions extends ObsTarget {
  /** OBS's WebSocket server password; it goes to OBS only, the program never sees it. */
  password?: string;
  /** Back-off: starts here, doubles up to maxDelayMs; each wait 50-100 % of it. Defaults 1000 and 30000. */
  minDelayMs?: number;
  maxDelayMs?: number;
  /** Give one connect() up after this; default 15000 (a refusal can take close to 10 s). */
  timeoutMs?: number;
  onStatus?: (status: ObsStatus) => void;
}

/**
 * Connects obs-websocket-js (passed in; no dependency) through /obs and
 * connects again with back-off after every close marked `retry`.
 */
export declare function keepObsConnected(obs: ObsWebSocketLike, options: KeepObsOptions): { stop(): Promise<void> };

export interface Folder {
  /** The folder the user chose (not the profiles folder inside it); '' when none. */
  path: string;
  /** The program can show a folder dialog (tray mode). */
  picker: boolean;
  /** The dialog is open. */
  picking: boolean;
  /** 'ok'; 'none' = no folder chosen; 'missing' = unreachable; '' = not checked yet. */
  state: 'ok' | 'none' | 'missing' | '';
}

/** A held profile; T is the content's shape as the page knows it (not checked; default any). */
export interface Profile<T = any> {
  /** 16 hex digits: the first 8 bytes of the SHA-256 of the file's bytes. */
  v: string;
  data: T;
}

export type WriteResult<T = any> =
  | { status: 'wrote'; path: string; v: string | null }
  /** Nothing was written; v and data are the file as it now is on disk (nulls when gone or damaged). */
  | { status: 'conflict'; path: string; v: string | null; data: T | null }
  /**
   * The program's error text, or 'Timed out' (no answer within requestTimeoutMs),
   * 'Not connected', or 'Connection lost' (the write may or may not have
   * happened: the snapshot after the reconnect shows).
   */
  | { status: 'error'; path: string; error: string };

export interface FilesClientOptions {
  address?: string;
  /** Default: globalThis.WebSocket. */
  WebSocket?: WebSocketConstructor;
  /** A write without an answer after this resolves as error 'Timed out'; default 15000. */
  requestTimeoutMs?: number;
  /** Reconnect back-off: starts here, doubles up to maxReconnectMs; each wait is 50-100 % of it. Defaults 500 and 10000. */
  minReconnectMs?: number;
  maxReconnectMs?: number;
}

/**
 * One word for what a page shows:
 * 'connecting' (first connection, or waiting for the first snapshot),
 * 'live' (list current, saves go through), 'reconnecting' (connection lost;
 * list kept, greyed), 'folder-missing' (list kept, greyed, saves fail),
 * 'no-folder' (no folder chosen; list empty), 'not-allowed' (this page is
 * refused, 4902; no retry), 'stopped' (before connect(), after close()).
 */
export type FilesState = 'connecting' | 'live' | 'reconnecting' | 'folder-missing' | 'no-folder' | 'not-allowed' | 'stopped';

/** The `detail` of each event of FilesClient. */
export interface FilesClientEvents {
  /** The socket opened (true) or a connected socket closed (false): once per connection. */
  connection: { connected: boolean };
  /** State is 'live' after a sync, not on this event alone. */
  state: { state: FilesState };
  folder: { folder: Folder };
  /** A snapshot arrived: it replaces everything held (after every connect and the folder's return). */
  sync: { profiles: ReadonlyMap<string, Profile> };
  /**
   * One file moved in the held list: another panel or program changed it, or a
   * conflict answer showed a newer version than held. v and data null = deleted.
   */
  changed: { path: string; v: string | null; data: any };
  /** Every close, including each failed reconnect attempt (1006 each). */
  closed: { code: number; reason: string; kind: CloseKind; retry: boolean };
  /** After a close: the attempt number (1, 2, ...; 0 again after a message arrives) and the wait before it. */
  reconnecting: { attempt: number; waitMs: number };
}

export type FilesClientEventMap = { [K in keyof FilesClientEvents]: CustomEvent<FilesClientEvents[K]> };

/** An editor's copy of one profile (FilesClient.open<T>): saves with the version it was loaded at. */
export declare class Edit<T = any> {
  readonly path: string;
  /** A deep copy: edit it freely. null when the file did not exist: set it before save(). */
  data: T | null;
  /** The content as loaded (or as last saved, or as the last rebase/take showed): the base of a three-way merge. */
  readonly loaded: T | null;
  /** The version loaded; null for a new file. */
  v: string | null;
  /**
   * True when the list held now (after a sync or changed) or the last save's
   * conflict shows another version of this file than `v`: the next save
   * would be a conflict. Check it on 'sync' and 'changed'.
   */
  readonly outdated: boolean;
  /**
   * Saves `data` (no argument: this.data). null or undefined are refused
   * with a TypeError (on the wire that would delete): use remove().
   * On 'wrote' this copy moves to the new version; on 'conflict' it stays:
   * take(result), or merge and rebase(result), then save again.
   */
  save(data?: T): Promise<WriteResult<T>>;
  remove(): Promise<WriteResult<T>>;
  /** Keep mine (or a merge): the next save is based on the conflict's version; `loaded` becomes its content. */
  rebase(conflict: { v: string | null; data?: T | null }): void;
  /** Take theirs: data, loaded and v become the conflict's. */
  take(conflict: { v: string | null; data: T | null }): void;
  /** Take the profile as held now (content and version). */
  reload(): void;
}

/**
 * ws://<address>/files kept in memory: connects, sends hello with sync,
 * applies 'all' and 'changed', reconnects with back-off (not after 4902) and
 * takes a fresh snapshot after every reconnect.
 */
export declare class FilesClient extends EventTarget {
  constructor(options?: FilesClientOptions);
  connect(): void;
  close(): void;
  readonly connected: boolean;
  /** A snapshot arrived on this connection and the folder is 'ok'. */
  readonly synced: boolean;
  /** What the page shows; the one state to grey the list by (anything but 'live'). */
  readonly state: FilesState;
  /** Resolves with the profiles once synced (at once when synced now); rejects on close() or 4902 before then. */
  whenSynced(): Promise<ReadonlyMap<string, Profile>>;
  /** The held profiles may be out of date: disconnected, or the folder is 'missing' (they stay held). */
  readonly stale: boolean;
  readonly folder: Folder | null;
  readonly profiles: ReadonlyMap<string, Profile>;
  readonly address: string;
  /** The held profile; do not modify it (use open() for an editable copy). */
  profile<T = any>(path: string): Profile<T> | undefined;
  /** An editable copy of the profile as held now, with its version; data null when it does not exist. */
  open<T = any>(path: string): Edit<T>;
  /**
   * base: the version the editor LOADED (never the newest one seen); null for
   * a new file. data: any JSON value except null (a TypeError: use remove()).
   */
  save<T = any>(path: string, data: T, options: { base: string | null }): Promise<WriteResult<T>>;
  create<T = any>(path: string, data: T): Promise<WriteResult<T>>;
  /** The only way to delete. */
  remove(path: string, options: { base: string | null }): Promise<WriteResult>;
  /** Asks the program to show its folder dialog; false when not connected. */
  choose(): boolean;
  addEventListener<K extends keyof FilesClientEventMap>(type: K, listener: (ev: FilesClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof FilesClientEventMap>(type: K, listener: (ev: FilesClientEventMap[K]) => void, options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions): void;
}
