// The script the shell injects into every page: replies, rejections,
// events, channel ordering and the close request, run against a fake of
// WebKit's message port.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const source = readFileSync(
  fileURLToPath(new URL('../../../src/platform/bridge_script.js', import.meta.url)),
  'utf8',
);

interface Injected {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  Channel: new () => { onmessage: ((m: unknown) => void) | null };
  __emit(event: string, payload: unknown): number;
  __channel(id: number, index: number, message: unknown): void;
  __closeRequested(): boolean;
}

type Posted = string | { message: string; texts: Record<string, string> };

function load(protocol = 'quibbet:') {
  const sent: Posted[] = [];
  let answer: (text: string) => string = () => JSON.stringify({ ok: null });
  const fakeWindow: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        quibbet: {
          postMessage(message: Posted) {
            sent.push(message);
            return Promise.resolve(answer(typeof message === 'string' ? message : message.message));
          },
        },
      },
    },
  };
  new Function('window', 'location', source)(fakeWindow, { protocol });
  return {
    bridge: fakeWindow.__quibbet as Injected | undefined,
    sent,
    answerWith(f: (text: string) => string) {
      answer = f;
    },
  };
}

describe('injected bridge', () => {
  it('is only given to pages of the app scheme', () => {
    expect(load('https:').bridge).toBeUndefined();
    expect(load().bridge).toBeDefined();
  });

  it('sends one JSON message per call and unwraps answers and rejections', async () => {
    const page = load();
    const bridge = page.bridge!;
    page.answerWith(() => JSON.stringify({ ok: { width: 3 } }));
    await expect(bridge.invoke('infer_detect', { req: { path: 'a.png' } })).resolves.toEqual({ width: 3 });
    expect(JSON.parse(page.sent[0] as string)).toEqual({
      name: 'infer_detect',
      args: { req: { path: 'a.png' } },
      key: '__QUIBBET_FRAME_KEY__',
    });

    page.answerWith(() => JSON.stringify({ err: { code: 'password' } }));
    await expect(bridge.invoke('rasterize_pdf')).rejects.toEqual({ code: 'password' });
    expect(JSON.parse(page.sent[1] as string)).toEqual({
      name: 'rasterize_pdf',
      args: {},
      key: '__QUIBBET_FRAME_KEY__',
    });

    page.answerWith(() => JSON.stringify({ err: 'path has no file name' }));
    await expect(bridge.invoke('write_file_atomic', { path: '', contents: '' })).rejects.toBe(
      'path has no file name',
    );
  });

  it('sends large well-formed texts of the arguments beside the JSON, as they are', async () => {
    const large = 'a"\\\n\u2028\0😀'.repeat(1 << 14);
    const small = large.slice(0, 100);
    const lone = large.slice(1) + '\ud800';
    const rows: [Record<string, unknown>, Record<string, unknown>, Record<string, string> | null][] = [
      [{ path: 'p', contents: small }, { path: 'p', contents: small }, null],
      [{ path: 'p', contents: large }, { path: 'p' }, { contents: large }],
      [{ a: large, b: large, n: 3 }, { n: 3 }, { a: large, b: large }],
      // No UTF-8 form: it stays in the JSON, where the shell refuses it.
      [{ path: 'p', contents: lone }, { path: 'p', contents: lone }, null],
      // Only texts directly among the arguments.
      [{ req: { text: large } }, { req: { text: large } }, null],
    ];
    for (const [args, inJson, beside] of rows) {
      const page = load();
      const before = { ...args };
      await page.bridge!.invoke('write_file_atomic', args);
      const sent = page.sent[0];
      if (beside === null) {
        expect(typeof sent).toBe('string');
        expect(JSON.parse(sent as string).args).toEqual(inJson);
      } else {
        expect(typeof sent).toBe('object');
        const { message, texts } = sent as Exclude<Posted, string>;
        expect(JSON.parse(message)).toEqual({ name: 'write_file_atomic', args: inJson, key: '__QUIBBET_FRAME_KEY__' });
        expect(texts).toEqual(beside);
        for (const name of Object.keys(beside)) expect(texts[name] === args[name]).toBe(true);
      }
      // The caller's own object is left as it was.
      expect(args).toStrictEqual(before);
    }
  });

  it('passes a channel as its marker and delivers messages in order', async () => {
    const page = load();
    const bridge = page.bridge!;
    const channel = new bridge.Channel();
    const got: unknown[] = [];
    channel.onmessage = (m) => got.push(m);
    await bridge.invoke('rasterize_pdf', { onProgress: channel });
    const args = JSON.parse(page.sent[0] as string).args;
    const id = args.onProgress.__quibbetChannel as number;
    expect(typeof id).toBe('number');

    bridge.__channel(id, 1, { done: 1, total: 3 });
    expect(got).toEqual([]);
    bridge.__channel(id, 0, { done: 0, total: 3 });
    bridge.__channel(id, 2, { done: 2, total: 3 });
    expect(got).toEqual([
      { done: 0, total: 3 },
      { done: 1, total: 3 },
      { done: 2, total: 3 },
    ]);
    bridge.__channel(id + 100, 0, 'for nobody');
  });

  it('delivers events to listeners until they stop, and reports close interception', async () => {
    const bridge = load().bridge!;
    expect(bridge.__closeRequested()).toBe(false);
    const seen: unknown[] = [];
    const stop = await bridge.listen('menu-action', (e) => seen.push(e));
    bridge.__emit('menu-action', 'file-open');
    bridge.__emit('camera-photo', { path: 'p', seq: 1 });
    stop();
    bridge.__emit('menu-action', 'file-save');
    expect(seen).toEqual([{ event: 'menu-action', payload: 'file-open' }]);

    const unlisten = await bridge.listen('close-requested', () => {});
    expect(bridge.__closeRequested()).toBe(true);
    unlisten();
    expect(bridge.__closeRequested()).toBe(false);
  });
});
