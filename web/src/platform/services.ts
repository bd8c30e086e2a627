// The desktop layer's own services for the page: dialogs, files, paths,
// windows, the app theme, the HTTP client and the page-image scheme. Each is
// one named call through the bridge, checked by the desktop layer against
// the calling window's permission set; a refused call rejects with a plain
// text that names the operation (or the path or URL outside its scope).
//
// Names are "platform:<service>.<operation>"; the argument object's keys and
// the answers are the ones typed below. Bytes cross the bridge as base64.
import { invoke, listen, type Unlisten } from './bridge';
import { encodePathComponent } from './pathText';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title: string;
  message: string;
  detail?: string;
  kind?: MessageKind;
  /** Button labels, literal ("_" is no mnemonic); the first is the default. */
  buttons: string[];
}

/** Shows a modal message dialog; answers the pressed button's label, or null when dismissed. */
export function messageDialog(options: MessageOptions): Promise<string | null> {
  return invoke<string | null>('platform:dialog.message', { ...options });
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/** The native open dialog for one file or one folder; the path, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('platform:dialog.open', { ...options });
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  /**
   * The extensions a chosen name may already end in (any letter case) and keep;
   * any other name gets the chosen filter's. Without it, the filters' extensions.
   */
  extensions?: string[];
  /** A file name or a full path. */
  defaultPath?: string;
}

/** The native save dialog; asks before overwriting. The path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('platform:dialog.save', { ...options });
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

const typedArrays = Uint8Array as { fromBase64?: (text: string) => Uint8Array };

function fromBase64(text: string): Uint8Array {
  // The web view's own decoder where it has one: many times faster than the loop.
  if (typedArrays.fromBase64) return typedArrays.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface TextReadOptions {
  /** The most bytes the file may hold; a longer one fails without being read. */
  limit?: number;
  /** Neither the file nor the folder holding it may be a symbolic link, nor the file have another name (a hard link). */
  noFollow?: boolean;
  /** The text must be JSON: a byte that JSON never holds (a NUL) fails the read where it stands. */
  json?: boolean;
}

const FORBIDDEN_PATH = 'forbidden path: ';

/** True for the file-system service's refusal of a path outside the window's scope (the home folder). */
export function isForbiddenPath(error: unknown): boolean {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.startsWith(FORBIDDEN_PATH);
}

export const fs = {
  async readFile(path: string): Promise<Uint8Array> {
    return fromBase64(await invoke<string>('platform:fs.readFile', { path }));
  },
  /** The file's text (UTF-8); the options narrow what is read, for files the page wrote itself. */
  readTextFile(path: string, options: TextReadOptions = {}): Promise<string> {
    return invoke<string>('platform:fs.readTextFile', { path, ...options });
  },
  /**
   * Writes the bytes through the back end's atomic write (a temporary file
   * renamed over the target), so a failed write leaves the file that stood there.
   */
  writeFile(path: string, data: Uint8Array): Promise<void> {
    return invoke<void>('platform:fs.writeFile', { path, data: toBase64(data) });
  },
  writeTextFile(path: string, text: string): Promise<void> {
    return invoke<void>('platform:fs.writeTextFile', { path, text });
  },
  exists(path: string): Promise<boolean> {
    return invoke<boolean>('platform:fs.exists', { path });
  },
  /** Makes a folder; with `recursive`, its missing parents too. */
  mkdir(path: string, recursive = false): Promise<void> {
    return invoke<void>('platform:fs.mkdir', { path, recursive });
  },
  /** Removes a file or folder; with `recursive`, a folder's contents, never following links. */
  remove(path: string, recursive = false): Promise<void> {
    return invoke<void>('platform:fs.remove', { path, recursive });
  },
  readDir(path: string): Promise<DirEntry[]> {
    return invoke<DirEntry[]>('platform:fs.readDir', { path });
  },
};

export const paths = {
  /** The per-user folder of the program's own data. */
  appDataDir(): Promise<string> {
    return invoke<string>('platform:path.appDataDir');
  },
  /** The per-user folder of the program's caches. */
  appCacheDir(): Promise<string> {
    return invoke<string>('platform:path.appCacheDir');
  },
};

export interface WindowCreateOptions {
  label: string;
  /** An app page with its query, e.g. "index.html?path=..." */
  url: string;
  title: string;
  width: number;
  height: number;
  /** Logical pixels; absent lets the desktop place the window. */
  x?: number;
  y?: number;
  dragDropEnabled?: boolean;
}

export interface Position {
  x: number;
  y: number;
}

export const windows = {
  /** Resolves once the window exists; rejects when the label is taken or it cannot be built. */
  create(options: WindowCreateOptions): Promise<void> {
    return invoke<void>('platform:window.create', { ...options });
  },
  exists(label: string): Promise<boolean> {
    return invoke<boolean>('platform:window.exists', { label });
  },
  /** Brings a window to the front; without a label, the calling window. */
  focus(label?: string): Promise<void> {
    return invoke<void>('platform:window.focus', label === undefined ? {} : { label });
  },
  /** The calling window's label. */
  label(): Promise<string> {
    return invoke<string>('platform:window.label');
  },
  setTitle(title: string): Promise<void> {
    return invoke<void>('platform:window.setTitle', { title });
  },
  scaleFactor(): Promise<number> {
    return invoke<number>('platform:window.scaleFactor');
  },
  /** The calling window's outer position in physical pixels. */
  outerPosition(): Promise<Position> {
    return invoke<Position>('platform:window.outerPosition');
  },
  /** Asks the calling window to close, as its close button does. */
  close(): Promise<void> {
    return invoke<void>('platform:window.close');
  },
  /** Destroys the calling window at once, without a close request. */
  destroy(): Promise<void> {
    return invoke<void>('platform:window.destroy');
  },
  /** Calls the handler each time the calling window gains or loses the focus. */
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
    return listen<{ focused: boolean }>('window-focus-changed', (e) => handler(e.payload.focused));
  },
  /**
   * Takes over the calling window's close requests (close box, Close Window,
   * quitting): while a handler is listening the window does not close by
   * itself; the page decides and calls `destroy`.
   */
  onCloseRequested(handler: () => void): Promise<Unlisten> {
    return listen<null>('close-requested', () => handler());
  },
};

/** Sets the theme of every native window: light, dark, or null for the desktop's own. */
export function setAppTheme(theme: 'light' | 'dark' | null): Promise<void> {
  return invoke<void>('platform:app.setTheme', { theme });
}

export interface HttpRequest {
  url: string;
  method?: string;
  headers?: Record<string, string>;
  /** A text body; sent as UTF-8. */
  body?: string;
  /** Lets `httpCancel` stop the request. */
  requestId?: string;
}

export interface HttpResponse {
  status: number;
  headers: Record<string, string>;
  /** The body as text (UTF-8). */
  body: string;
}

/**
 * A plain http request to the local inference service (127.0.0.1 or
 * localhost, port 8807); anything else is refused. No redirect leaves that scope.
 */
export function httpRequest(request: HttpRequest): Promise<HttpResponse> {
  return invoke<HttpResponse>('platform:http.request', { ...request });
}

export function httpCancel(requestId: string): Promise<void> {
  return invoke<void>('platform:http.cancel', { requestId });
}

/**
 * The address under which the app's pages may load a local image by path
 * (within the home folder): missing files answer 404, files outside 403.
 */
export function pageImageUrl(path: string): string {
  return 'quibbet-asset://localhost/' + encodePathComponent(path);
}

/** A page image's size turned upright, and a version that changes with the file. */
export interface PageImageInfo {
  width: number;
  height: number;
  version: string;
}

/** The page's upright size and version; null when the back end cannot read the image (the file itself is shown then). */
export async function pageImageInfo(path: string): Promise<PageImageInfo | null> {
  const response = await fetch(pageImageUrl(path) + '?info');
  return response.ok ? ((await response.json()) as PageImageInfo) : null;
}

/**
 * The address of the page turned upright at 1/`reduce` of its size (1, 2, 4 or 8), as the back end keeps it for
 * the screen; the version gives a changed file a new address, so no picture of the file as it was is shown.
 */
export function reducedPageImageUrl(path: string, reduce: number, version: string): string {
  return `${pageImageUrl(path)}?reduce=${reduce}&v=${encodeURIComponent(version)}`;
}
