// The one door from the web interface to the desktop shell. The shell
// injects `window.__quibbet` before any page script runs; nothing else in
// the web interface touches it.

export type JsonValue =
  | null
  | boolean
  | number
  | string
  | JsonValue[]
  | { [key: string]: JsonValue };

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellChannel<T> {
  onmessage: ((message: T) => void) | null;
}

/** A text made of parts, for a command's text argument (see `createText`). */
export interface ShellText {
  readonly parts: readonly string[];
}

interface InjectedBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent<unknown>) => void): Promise<Unlisten>;
  Channel: new () => ShellChannel<unknown>;
  Text: new (parts: readonly string[]) => ShellText;
}

declare global {
  interface Window {
    __quibbet?: InjectedBridge;
  }
}

function injected(): InjectedBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.__quibbet;
  if (!bridge) throw new Error('not running inside the Quibbet desktop shell');
  return bridge;
}

/** True when the page runs inside the desktop shell rather than a plain browser. */
export function inShell(): boolean {
  return typeof window !== 'undefined' && window.__quibbet !== undefined;
}

/**
 * Calls a back-end command with one object of named arguments. The promise
 * rejects with the command's rejection value as it stands (usually a text).
 */
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return injected().invoke(name, args) as Promise<T>;
}

/** Listens to an event sent to this window; resolves to the function that stops listening. */
export function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  return injected().listen(event, handler as (event: ShellEvent<unknown>) => void);
}

/** A channel to pass as a command argument; each message arrives in order. */
export function createChannel<T>(onmessage: (message: T) => void): ShellChannel<T> {
  const channel = new (injected().Channel)() as ShellChannel<T>;
  channel.onmessage = onmessage;
  return channel;
}

/**
 * A long text given as its parts in order, to pass where a command takes a
 * text: the back end receives the parts joined, and the page never builds
 * the whole text.
 */
export function createText(parts: readonly string[]): ShellText {
  return new (injected().Text)(parts);
}
