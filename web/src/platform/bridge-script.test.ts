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
  Text: new (parts: string[]) => { parts: string[] };
  __emit(event: string, payload: unknown): number;
  __channel(id: number, index: number, message: unknown): void;
  __closeRequested(): boolean;
}

interface Piece {
  key: string;
  text: number;
  index: number;
  piece: string;
}
type Posted = string | Piece;

function load(protocol = 'quibbet:') {
  const sent: Posted[] = [];
  let answer: (text: string) => string = () => JSON.stringify({ ok: null });
  const fakeWindow: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        quibbet: {
          postMessage(message: Posted) {
            sent.push(message);
            return Promise.resolve(typeof message === 'string' ? answer(message) : JSON.stringify({ ok: null }));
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

    // A long text comes as an answer object the shell built, not as JSON text.
    const long = 'x'.repeat(70000);
    page.answerWith((() => ({ ok: long })) as unknown as (text: string) => string);
    await expect(bridge.invoke('platform:fs.readTextFile', { path: '/a' })).resolves.toBe(long);

    page.answerWith(() => JSON.stringify({ err: { code: 'password' } }));
    await expect(bridge.invoke('rasterize_pdf')).rejects.toEqual({ code: 'password' });
    expect(JSON.parse(page.sent[2] as string)).toEqual({
      name: 'rasterize_pdf',
      args: {},
      key: '__QUIBBET_FRAME_KEY__',
    });

    page.answerWith(() => JSON.stringify({ err: 'path has no file name' }));
    await expect(bridge.invoke('write_file_atomic', { path: '', contents: '' })).rejects.toBe(
      'path has no file name',
    );
  });

  it('sends large texts before their call, in pieces, as they are, and keeps the calls in order', async () => {
    const page = load();
    const bridge = page.bridge!;
    const unit = 'a"\\\n\u2028\0😀';
    const large = unit.repeat(1 << 14);
    // Longer than a piece, with a surrogate pair across each piece boundary.
    const huge = 'x'.repeat((1 << 20) - 1) + '😀'.repeat(1 << 19);
    const lone = large.slice(1) + '\ud800';
    const rows: [string, Record<string, unknown>, string[]][] = [
      ['a small text', { path: 'p', contents: unit }, []],
      ['a large text', { path: 'p', contents: large }, ['contents']],
      ['two large texts', { a: large, b: huge, n: 3 }, ['a', 'b']],
      ['a lone surrogate (no UTF-8 form)', { path: 'p', contents: lone }, []],
      ['a text inside an argument', { req: { text: large } }, []],
      ['a small text in parts', { contents: new bridge.Text(['ab', 'c']) }, []],
      ['a large text in parts', { contents: new bridge.Text(['{', large, '', huge, '}']) }, ['contents']],
      ['parts that split a pair', { contents: new bridge.Text([large + '\ud83d', '\ude00']) }, []],
    ];
    const replies = rows.map(([, args]) => bridge.invoke('write_file_atomic', args));
    await Promise.all(replies);

    // What the shell makes of the messages, in the order they came.
    const pending = new Map<number, string[]>();
    const calls: { args: Record<string, unknown>; inPieces: string[] }[] = [];
    for (const message of page.sent) {
      if (typeof message !== 'string') {
        expect(message.key).toBe('__QUIBBET_FRAME_KEY__');
        // No lone surrogate (it would throw).
        expect(() => encodeURIComponent(message.piece)).not.toThrow();
        const pieces = message.index === 0 ? [] : pending.get(message.text)!;
        expect(pieces.length).toBe(message.index);
        pending.set(message.text, [...pieces, message.piece]);
        continue;
      }
      const call = JSON.parse(message);
      expect(call.key).toBe('__QUIBBET_FRAME_KEY__');
      const refs: Record<string, { id: number; pieces: number }> = call.texts ?? {};
      for (const [name, ref] of Object.entries(refs)) {
        expect(pending.get(ref.id)!.length).toBe(ref.pieces);
        call.args[name] = pending.get(ref.id)!.join('');
      }
      calls.push({ args: call.args, inPieces: Object.keys(refs) });
    }
    expect(calls.length).toBe(rows.length);
    rows.forEach(([name, args, inPieces], i) => {
      const joined = Object.fromEntries(
        Object.entries(args).map(([k, v]) => [k, v instanceof bridge.Text ? v.parts.join('') : v]),
      );
      expect(calls[i].args, name).toStrictEqual(joined);
      expect(calls[i].inPieces, name).toEqual(inPieces);
    });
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
