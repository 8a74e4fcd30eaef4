// Types for kelvane-connector.js. The wire is described in docs/protocol.md,
// the page's side in docs/panel-authors.md.

/** Where the program listens: '127.0.0.1:4456'. */
export declare const DEFAULT_ADDRESS: '127.0.0.1:4456';

/** The WebSocket constructor used: the browser's, or node's `ws` (or a subclass that sets an origin). */
export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocketLike;

export interface WebSocketLike {
  onopen: ((ev: any) => void) | null;
  onmessage: ((ev: { data: any }) => void) | null;
  onclose: ((ev: { code: number; reason: string }) => void) | null;
  onerror: ((ev: any) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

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
  /** A sentence to show the user. */
  message: string;
}

export interface DetectOptions {
  address?: string;
  /** Per step (status fetch, opaque fetch, socket probe); default 3000. */
  timeoutMs?: number;
  /** Default: globalThis.fetch. */
  fetch?: typeof fetch;
  /** Default: globalThis.WebSocket. Used to tell 'not-allowed' and 'other-program'. */
  WebSocket?: WebSocketConstructor;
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
  | 'program-closing' // 1001: the program quits or restarts; reconnect
  | 'too-big'         // 1009: a request over 64 MiB
  | 'other';

export declare function classifyClose(code: number, reason?: string): { kind: CloseKind; message: string };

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

export interface Profile {
  /** 16 hex digits: the first 8 bytes of the SHA-256 of the file's bytes. */
  v: string;
  data: unknown;
}

export type WriteResult =
  | { status: 'wrote'; path: string; v: string | null }
  /** Nothing was written; v and data are the file as it now is on disk (nulls when gone or damaged). */
  | { status: 'conflict'; path: string; v: string | null; data: unknown }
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

export interface FilesClientEventMap {
  connection: CustomEvent<{ connected: boolean }>;
  folder: CustomEvent<{ folder: Folder }>;
  /** A snapshot arrived: it replaces everything held. */
  sync: CustomEvent<{ profiles: ReadonlyMap<string, Profile> }>;
  /** Another panel or another program changed a file; v and data null = deleted. */
  changed: CustomEvent<{ path: string; v: string | null; data: unknown }>;
  closed: CustomEvent<{ code: number; reason: string; kind: CloseKind }>;
}

/** An editor's copy of one profile (FilesClient.open): saves with the version it was loaded at. */
export declare class Edit {
  readonly path: string;
  /** A deep copy: edit it freely. null when the file did not exist. */
  data: unknown;
  /** The version loaded; null for a new file. */
  v: string | null;
  /** On 'wrote' this copy moves to the new version; on 'conflict' it stays: merge, then rebase(result). */
  save(data?: unknown): Promise<WriteResult>;
  remove(): Promise<WriteResult>;
  rebase(conflict: { v: string | null }): void;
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
  /** The held profiles may be out of date: disconnected, or the folder is 'missing' (they stay held). */
  readonly stale: boolean;
  readonly folder: Folder | null;
  readonly profiles: ReadonlyMap<string, Profile>;
  readonly address: string;
  /** The held profile; do not modify it (use open() for an editable copy). */
  profile(path: string): Profile | undefined;
  /** An editable copy of the profile as held now, with its version. */
  open(path: string): Edit;
  /** base: the version the editor LOADED (never the newest one seen); null for a new file. */
  save(path: string, data: unknown, options: { base: string | null }): Promise<WriteResult>;
  create(path: string, data: unknown): Promise<WriteResult>;
  remove(path: string, options: { base: string | null }): Promise<WriteResult>;
  /** Asks the program to show its folder dialog; false when not connected. */
  choose(): boolean;
  addEventListener<K extends keyof FilesClientEventMap>(type: K, listener: (ev: FilesClientEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof FilesClientEventMap>(type: K, listener: (ev: FilesClientEventMap[K]) => void, options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions): void;
}
