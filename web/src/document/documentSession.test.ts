import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorState } from '@codemirror/state';
import { FakeFiles, flush } from '../testing/fakeFiles';
import { EditorBuffer, TextBuffer, type BufferEditor } from './buffers';
import { mintDocumentId } from './documentId';
import { DocumentSession, pathReporter, type DocumentSessionOptions, type DocumentState, type SessionCompanion } from './documentSession';
import { ChangedOnDiskError, NotUtf8Error, OpenElsewhereError } from './errors';

const BOM = '\uFEFF';

function ids() {
  let n = 0;
  return () => `id-${++n}`;
}

function makeSession(options: DocumentSessionOptions = {}, files = new FakeFiles()) {
  const onLoaded = vi.fn();
  const onSaved = vi.fn();
  const session = new DocumentSession(files, { mintId: ids(), onLoaded, onSaved, ...options });
  const states: DocumentState[] = [];
  session.subscribe((s) => states.push(s));
  return { files, session, states, onLoaded, onSaved };
}

class FakeCompanion implements SessionCompanion {
  isDirty = false;
  saves: string[] = [];
  failWith: unknown = null;
  private listeners = new Set<() => void>();
  async save(path: string) {
    this.saves.push(path);
    if (this.failWith !== null) {
      this.setDirty(true);
      throw this.failWith;
    }
    this.setDirty(false);
  }
  setDirty(dirty: boolean) {
    if (dirty === this.isDirty) return;
    this.isDirty = dirty;
    for (const l of this.listeners) l();
  }
  onChange(listener: () => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

afterEach(() => vi.restoreAllMocks());

describe('DocumentSession: start, new and open', () => {
  it('starts empty and untitled with a fresh id, and tells a subscriber at once', () => {
    const { session, states } = makeSession();
    expect(states).toHaveLength(1);
    expect(session.state).toEqual({
      path: null,
      content: '',
      savedContent: '',
      isDirty: false,
      title: 'Untitled',
      eol: '\n',
      bom: false,
      documentId: 'id-1',
    });
  });

  it('starts from raw content and a path, decoded and clean', () => {
    const { session } = makeSession({ content: BOM + 'a\r\nb', path: 'C:\\s\\vol1.txt' });
    expect(session.state).toMatchObject({ content: 'a\nb', savedContent: 'a\nb', isDirty: false, title: 'vol1.txt', eol: '\r\n', bom: true });
  });

  it('opens a file: new id, its format, clean, subscribers told before onLoaded', async () => {
    const { files, session, states, onLoaded } = makeSession();
    files.disk.set('/home/t/vol1.quibbet', BOM + 'a\r\nb\nc');
    onLoaded.mockImplementation(() => expect(states.at(-1)?.path).toBe('/home/t/vol1.quibbet'));
    session.setContent('typed');
    await session.openPath('/home/t/vol1.quibbet');
    expect(session.state).toEqual({
      path: '/home/t/vol1.quibbet',
      content: 'a\nb\nc',
      savedContent: 'a\nb\nc',
      isDirty: false,
      title: 'vol1.quibbet',
      eol: '\r\n',
      bom: true,
      documentId: 'id-2',
    });
    expect(onLoaded).toHaveBeenCalledWith('/home/t/vol1.quibbet');
    session.setContent('a\nb\nc\nd');
    expect(await session.save()).toBe(true);
    expect(files.writes.at(-1)).toEqual({ path: '/home/t/vol1.quibbet', text: BOM + 'a\r\nb\r\nc\r\nd' });
  });

  it.each<[string, string | Uint8Array | undefined, unknown]>([
    ['a file that is not UTF-8', new Uint8Array([0x82, 0xa0]), NotUtf8Error],
    ['a missing file', undefined, 'no such file: /x/new.quibbet'],
  ])('leaves the session as it was after failing to open %s', async (_why, stored, failure) => {
    const { files, session, onLoaded } = makeSession({ content: 'kept', path: '/x/old.quibbet' });
    if (stored !== undefined) files.disk.set('/x/new.quibbet', stored);
    session.setContent('kept and edited');
    const before = session.state;
    const opening = session.openPath('/x/new.quibbet');
    if (typeof failure === 'string') await expect(opening).rejects.toBe(failure);
    else await expect(opening).rejects.toBeInstanceOf(failure as typeof NotUtf8Error);
    expect(session.state).toEqual(before);
    expect(onLoaded).not.toHaveBeenCalled();
  });

  it('drops a late open when the window took up another document meanwhile', async () => {
    const { files, session, onLoaded } = makeSession();
    files.disk.set('/a.quibbet', 'A');
    files.holding.add('read');
    const opening = session.openPath('/a.quibbet');
    await flush();
    session.newDocument();
    const id = session.documentId;
    files.take('read').release();
    await opening;
    expect(session.state).toMatchObject({ path: null, content: '', documentId: id });
    expect(onLoaded).not.toHaveBeenCalled();
  });

  it('newDocument forgets path, saved text and format', async () => {
    const { files, session } = makeSession();
    files.disk.set('/a.quibbet', BOM + 'x\r\ny');
    await session.openPath('/a.quibbet');
    session.newDocument();
    expect(session.state).toEqual({
      path: null,
      content: '',
      savedContent: '',
      isDirty: false,
      title: 'Untitled',
      eol: '\n',
      bom: false,
      documentId: 'id-3',
    });
  });
});

describe('DocumentSession: save', () => {
  async function opened(disk: string) {
    const made = makeSession();
    made.files.disk.set('/s/vol1.quibbet', disk);
    await made.session.openPath('/s/vol1.quibbet');
    made.session.setContent('mine');
    return made;
  }

  it.each<[string, (files: FakeFiles) => void, boolean]>([
    ['deleted meanwhile: written anew', (f) => f.disk.delete('/s/vol1.quibbet'), true],
    ['same text with other breaks and a BOM: no question', (f) => f.disk.set('/s/vol1.quibbet', BOM + 'a\r\nb'), true],
    ['untouched', () => {}, true],
    ['edited elsewhere: changed', (f) => f.disk.set('/s/vol1.quibbet', 'a\nb\nc'), false],
    ['no longer UTF-8: changed', (f) => f.disk.set('/s/vol1.quibbet', new Uint8Array([0xff])), false],
    ['unreadable: changed', (f) => f.failing.set('read', 'permission denied'), false],
  ])('file %s', async (_why, change, writes) => {
    const { files, session, onSaved } = await opened('a\nb');
    change(files);
    if (writes) {
      expect(await session.save()).toBe(true);
      expect(files.writes).toEqual([{ path: '/s/vol1.quibbet', text: 'mine' }]);
      expect(session.state).toMatchObject({ savedContent: 'mine', isDirty: false });
      expect(onSaved).toHaveBeenCalledWith('/s/vol1.quibbet');
    } else {
      const failure = await session.save().catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(ChangedOnDiskError);
      expect((failure as ChangedOnDiskError).path).toBe('/s/vol1.quibbet');
      expect(files.writes).toEqual([]);
      expect(session.state.isDirty).toBe(true);
      files.failing.delete('read');
      expect(await session.save({ overwrite: true })).toBe(true);
      expect(files.writes).toEqual([{ path: '/s/vol1.quibbet', text: 'mine' }]);
    }
  });

  it('a text with a lone surrogate saves, stays in the editor, and the file it made is not taken for a change', async () => {
    const { files, session } = await opened('a');
    session.setContent('x\uD800y');
    expect(await session.save()).toBe(true);
    expect(session.state).toMatchObject({ content: 'x\uD800y', savedContent: 'x\uD800y', isDirty: false });
    // What the write put on disk: the text as UTF-8, the lone half as U+FFFD.
    files.disk.set('/s/vol1.quibbet', new TextEncoder().encode(files.disk.get('/s/vol1.quibbet') as string));
    session.setContent('x\uD800y, and more');
    expect(await session.save()).toBe(true);
    expect(files.writes.map((w) => w.text)).toEqual(['x\uD800y', 'x\uD800y, and more']);
  });

  it('a failed write records nothing and propagates', async () => {
    const { files, session, onSaved } = await opened('a');
    files.failing.set('write', 'disk full');
    await expect(session.save()).rejects.toBe('disk full');
    expect(session.state).toMatchObject({ savedContent: 'a', isDirty: true });
    expect(onSaved).not.toHaveBeenCalled();
  });

  it('keeps edits typed during the write unsaved', async () => {
    const { files, session } = await opened('a');
    files.holding.add('write');
    const saving = session.save();
    await flush();
    session.setContent('mine, and more');
    files.take('write').release();
    expect(await saving).toBe(true);
    expect(files.disk.get('/s/vol1.quibbet')).toBe('mine');
    expect(session.state).toMatchObject({ savedContent: 'mine', content: 'mine, and more', isDirty: true });
  });

  it('answers true but records nothing when another file was opened during the write', async () => {
    const { files, session, onSaved } = await opened('a');
    files.disk.set('/s/vol2.quibbet', 'second');
    files.holding.add('write');
    const saving = session.save();
    await flush();
    await session.openPath('/s/vol2.quibbet');
    files.take('write').release();
    expect(await saving).toBe(true);
    expect(session.state).toMatchObject({ path: '/s/vol2.quibbet', savedContent: 'second', isDirty: false });
    expect(onSaved).not.toHaveBeenCalled();
  });

  it('writes nothing when another file was opened during the changed-on-disk check', async () => {
    const { files, session } = await opened('a');
    files.disk.set('/s/vol2.quibbet', 'second');
    files.holding.add('exists');
    const saving = session.save();
    await flush();
    await session.openPath('/s/vol2.quibbet');
    files.take('exists').release();
    expect(await saving).toBe(false);
    expect(files.writes).toEqual([]);
  });

  it('runs overlapping saves one after another: both write, in order, without a false changed-on-disk', async () => {
    const { files, session } = await opened('a');
    files.holding.add('write');
    const first = session.save();
    await flush();
    session.setContent('mine 2');
    const second = session.save();
    await flush();
    expect(files.held.map((h) => h.op)).toEqual(['write']); // the second waits, reading nothing yet
    files.take('write').release();
    await flush();
    files.take('write').release();
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(files.writes.map((w) => w.text)).toEqual(['mine', 'mine 2']);
    expect(session.state).toMatchObject({ savedContent: 'mine 2', isDirty: false });
  });

  it('a second save still runs after the first one failed', async () => {
    const { files, session } = await opened('a');
    files.holding.add('write');
    const first = session.save();
    const second = session.save();
    await flush();
    files.take('write').fail('disk full');
    await expect(first).rejects.toBe('disk full');
    await flush();
    files.take('write').release();
    expect(await second).toBe(true);
    expect(files.writes.map((w) => w.text)).toEqual(['mine']);
  });

  it('a save queued behind another is dropped when the document changed before its turn', async () => {
    const { files, session } = await opened('a');
    files.disk.set('/s/vol2.quibbet', 'second');
    files.holding.add('write');
    const first = session.save();
    const second = session.save();
    await flush();
    await session.openPath('/s/vol2.quibbet');
    files.take('write').release();
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(files.writes).toHaveLength(1);
  });

  it('saves the companion after the script, and a companion failure fails the save after the write', async () => {
    const companion = new FakeCompanion();
    const { files, session, states } = makeSession({ companion });
    files.disk.set('/s/vol1.quibbet', 'a');
    await session.openPath('/s/vol1.quibbet');
    session.setContent('b');
    expect(await session.save()).toBe(true);
    expect(companion.saves).toEqual(['/s/vol1.quibbet']);

    companion.failWith = 'sidecar: permission denied';
    session.setContent('c');
    await expect(session.save()).rejects.toBe('sidecar: permission denied');
    expect(files.disk.get('/s/vol1.quibbet')).toBe('c');
    expect(session.state).toMatchObject({ savedContent: 'c', isDirty: true });
    expect(session.hasUnsavedWork()).toBe(true);
    expect(states.at(-1)?.isDirty).toBe(true);
  });
});

describe('DocumentSession: Save As', () => {
  it.each<[string, string | undefined, string]>([
    ['a new document', undefined, 'Untitled.quibbet'],
    ['a Windows path', 'C:\\scripts\\vol1.txt', 'vol1.txt'],
    ['a Linux path', '/home/t/vol1.quibbet', 'vol1.quibbet'],
  ])('suggests the file name for %s', async (_why, path, suggested) => {
    const { files, session } = makeSession(path === undefined ? {} : { path });
    await session.saveAs();
    expect(files.suggestions).toEqual([suggested]);
  });

  it('a plain save of a new document is a Save As, keeping the format under the new name', async () => {
    const { files, session, onSaved } = makeSession({ content: BOM + 'x\ry' });
    files.saveAnswer = '/home/t/new.quibbet';
    session.setContent('x\ny\nz');
    expect(await session.save()).toBe(true);
    expect(files.suggestions).toEqual(['Untitled.quibbet']);
    expect(files.writes).toEqual([{ path: '/home/t/new.quibbet', text: BOM + 'x\ry\rz' }]);
    expect(session.state).toMatchObject({ path: '/home/t/new.quibbet', title: 'new.quibbet', isDirty: false, documentId: 'id-1' });
    expect(onSaved).toHaveBeenCalledWith('/home/t/new.quibbet');
  });

  it('cancelled: false and nothing written', async () => {
    const { files, session } = makeSession();
    session.setContent('x');
    expect(await session.saveAs()).toBe(false);
    expect(files.writes).toEqual([]);
  });

  it('refuses a target that another window holds', async () => {
    const isOpenElsewhere = vi.fn(async (p: string) => p === '/held.quibbet');
    const { files, session } = makeSession({ isOpenElsewhere });
    files.saveAnswer = '/held.quibbet';
    files.disk.set('/held.quibbet', 'theirs');
    session.setContent('x');
    const failure = await session.saveAs().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(OpenElsewhereError);
    expect((failure as OpenElsewhereError).message).toBe('"held.quibbet" is open in another window. Close it there, or save under another name.');
    expect(files.writes).toEqual([]);
    expect(session.state.path).toBeNull();
  });

  it('writes over a changed target without a changed-on-disk question', async () => {
    const { files, session } = makeSession();
    files.saveAnswer = '/other.quibbet';
    files.disk.set('/other.quibbet', 'someone else');
    session.setContent('x');
    expect(await session.saveAs()).toBe(true);
    expect(files.disk.get('/other.quibbet')).toBe('x');
  });

  it.each<['pickSave' | 'write', boolean]>([
    ['pickSave', false],
    ['write', true],
  ])('a new document taken up while waiting on %s is left alone', async (op, answer) => {
    const { files, session } = makeSession();
    files.saveAnswer = '/s/new.quibbet';
    session.setContent('x');
    files.holding.add(op);
    const saving = session.saveAs();
    await flush();
    session.newDocument();
    files.take(op).release();
    expect(await saving).toBe(answer);
    expect(session.state).toMatchObject({ path: null, content: '', isDirty: false });
    expect(files.writes).toHaveLength(op === 'write' ? 1 : 0);
  });
});

describe('DocumentSession: companion, subscriptions, settle', () => {
  it('counts a dirty companion as unsaved work and tells subscribers of its changes', () => {
    const companion = new FakeCompanion();
    const { session, states } = makeSession({ companion });
    companion.setDirty(true);
    expect(states.at(-1)?.isDirty).toBe(true);
    expect(session.hasUnsavedWork()).toBe(true);
  });

  it.each<[string, string | undefined, unknown, string[]]>([
    ['saves the companion beside the script', '/s/a.quibbet', null, ['/s/a.quibbet']],
    ['swallows a companion failure', '/s/a.quibbet', 'denied', ['/s/a.quibbet']],
    ['does nothing without a path', undefined, null, []],
  ])('settle %s', async (_why, path, failWith, saves) => {
    const companion = new FakeCompanion();
    companion.failWith = failWith;
    const { session } = makeSession({ companion, ...(path ? { path } : {}) });
    await expect(session.settle()).resolves.toBeUndefined();
    expect(companion.saves).toEqual(saves);
  });

  it('removers remove exactly their listener; destroy drops all of them', () => {
    const buffer = new TextBuffer();
    const companion = new FakeCompanion();
    const { session, states } = makeSession({ buffer, companion });
    const other: DocumentState[] = [];
    const stop = session.subscribe((s) => other.push(s));
    stop();
    buffer.setText('a');
    expect(other).toHaveLength(1);
    expect(states.at(-1)?.content).toBe('a');
    session.destroy();
    buffer.setText('b');
    companion.setDirty(true);
    expect(states.at(-1)?.content).toBe('a');
  });
});

describe('buffers', () => {
  it('TextBuffer tells its listeners only of real changes', () => {
    const buffer = new TextBuffer();
    const changed = vi.fn();
    buffer.onChange(changed);
    buffer.setText('');
    buffer.setText('a');
    buffer.loadText('a');
    expect(changed).toHaveBeenCalledTimes(1);
  });

  function fakeEditor(text: string) {
    const editor = {
      text,
      getText: () => editor.text,
      setContent: vi.fn((t: string) => (editor.text = t)),
      loadDocument: vi.fn((t: string) => (editor.text = t)),
      undo: vi.fn(),
      convertQuotes: vi.fn(() => true),
      primeCompletions: vi.fn(),
    };
    return editor;
  }

  it('EditorBuffer holds the text until the editor attaches, then hands it over as a fresh document', () => {
    const buffer = new EditorBuffer();
    const changed = vi.fn();
    buffer.onChange(changed);
    buffer.setText('draft');
    buffer.loadText('loaded');
    buffer.undo();
    expect(buffer.getText()).toBe('loaded');
    expect(changed).not.toHaveBeenCalled();
    const editor = fakeEditor('');
    buffer.attach(editor as unknown as BufferEditor);
    expect(editor.loadDocument).toHaveBeenCalledWith('loaded');
    buffer.setText('edited');
    buffer.loadText('fresh');
    buffer.convertQuotes('educate');
    buffer.primeCompletions({ origins: ['KEN'], styles: [] });
    buffer.undo();
    expect(editor.setContent).toHaveBeenCalledWith('edited');
    expect(editor.loadDocument).toHaveBeenLastCalledWith('fresh');
    expect(editor.convertQuotes).toHaveBeenCalledWith('educate');
    expect(editor.primeCompletions).toHaveBeenCalledWith({ origins: ['KEN'], styles: [] });
    expect(editor.undo).toHaveBeenCalledTimes(1);
    expect(buffer.getText()).toBe('fresh');
  });

  it('EditorBuffer compares and captures the editor document without copying it first', () => {
    const editor = {
      view: { state: EditorState.create({ doc: 'ab\ncd' }) },
      getText: vi.fn(() => editor.view.state.doc.toString()),
      setContent: (t: string) => {
        const state = editor.view.state;
        editor.view = { state: state.update({ changes: { from: 0, to: state.doc.length, insert: t } }).state };
      },
      loadDocument: () => {},
    };
    const buffer = new EditorBuffer();
    buffer.loadText('ab\ncd');
    buffer.attach(editor as unknown as BufferEditor);
    editor.getText.mockClear();
    expect(buffer.matches('ab\ncd')).toBe(true);
    expect(buffer.matches('ab\ncx')).toBe(false); // same length
    expect(buffer.matches('ab\ncd\n')).toBe(false);
    expect(buffer.matches('ab cd')).toBe(false);
    const before = buffer.capture();
    buffer.setText('typed');
    expect(buffer.matches('typed')).toBe(true);
    expect(before()).toBe('ab\ncd');
    expect(buffer.capture()()).toBe('typed');
    expect(editor.getText).not.toHaveBeenCalled();
  });

  it('EditorBuffer keeps answering right through typing and deleting around the saved text', () => {
    const saved = Array.from({ length: 400 }, (_, i) => `Mika: line ${i}`).join('\n');
    let state = EditorState.create({ doc: saved });
    const editor = { get view() { return { state }; }, getText: () => state.doc.toString(), loadDocument: () => {} };
    const buffer = new EditorBuffer();
    buffer.loadText(saved);
    buffer.attach(editor as unknown as BufferEditor);
    const answers: boolean[] = [];
    for (const [from, to, insert] of [[5, 5, 'x'], [5, 6, ''], [saved.length, saved.length, '!'], [saved.length, saved.length + 1, ''], [0, 1, 'N'], [0, 1, 'M']] as const) {
      state = state.update({ changes: { from, to, insert } }).state;
      answers.push(buffer.matches(saved));
    }
    expect(answers).toEqual([false, true, false, true, false, true]);
  });

  it('EditorBuffer answers the listeners of a load rightly, and only during that load', () => {
    let state = EditorState.create({ doc: 'old text' });
    const buffer = new EditorBuffer();
    const editor = {
      get view() {
        return { state };
      },
      getText: () => state.doc.toString(),
      loadDocument: (t: string) => {
        state = state.update({ changes: { from: 0, to: state.doc.length, insert: t } }).state;
        buffer.notifyChanged();
      },
    };
    buffer.attach(editor as unknown as BufferEditor);
    const loaded = 'Mika: one\nKen: two';
    const answers: boolean[] = [];
    buffer.onChange(() => answers.push(buffer.matches(loaded), buffer.matches('Mika: one\nKen: twx')));
    buffer.loadText(loaded);
    expect(answers).toEqual([true, false]);
    state = state.update({ changes: { from: 0, to: 1, insert: 'N' } }).state;
    expect(buffer.matches(loaded)).toBe(false);
    expect(buffer.matches('Nika: one\nKen: two')).toBe(true);
  });

  it('a session state keeps the text of its moment, however late it is read', () => {
    const buffer = new TextBuffer();
    const { session, states } = makeSession({ buffer });
    buffer.setText('one');
    buffer.setText('two');
    expect(states.map((s) => s.content)).toEqual(['', 'one', 'two']);
    expect(states.map((s) => s.isDirty)).toEqual([false, true, true]);
    expect({ ...session.state }).toMatchObject({ content: 'two' });
  });

  it('EditorBuffer does not reload an editor that already shows the text', () => {
    const buffer = new EditorBuffer();
    buffer.loadText('same');
    const editor = fakeEditor('same');
    buffer.attach(editor as unknown as BufferEditor);
    expect(editor.loadDocument).not.toHaveBeenCalled();
  });

  it('EditorBuffer passes the editor component’s notifications to its listeners', () => {
    const buffer = new EditorBuffer();
    const changed = vi.fn();
    const find = vi.fn();
    const stopChanged = buffer.onChange(changed);
    buffer.onFindRequested(find);
    buffer.notifyChanged();
    buffer.notifyFindRequested();
    stopChanged();
    buffer.notifyChanged();
    expect([changed.mock.calls.length, find.mock.calls.length]).toEqual([1, 1]);
  });
});

describe('documentId and path registration', () => {
  it('mints a UUID where there is a generator, else "doc-<ms>-<n>"', () => {
    expect(mintDocumentId({ randomUUID: () => 'uuid' })).toBe('uuid');
    const a = mintDocumentId(null, () => 42);
    const b = mintDocumentId({}, () => 43);
    const n = Number(/^doc-42-(\d+)$/.exec(a)?.[1]);
    expect(n).toBeGreaterThanOrEqual(1);
    expect(b).toBe(`doc-43-${n + 1}`);
  });

  it('registers each new path once, null after a path, and only logs a failure', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const register = vi.fn(async (path: string | null) => {
      if (path === '/bad') throw 'no registry';
    });
    const report = pathReporter(register);
    const state = (path: string | null) => ({ path }) as DocumentState;
    for (const path of [null, '/a', '/a', '/b', null, null, '/bad']) report(state(path));
    await flush();
    expect(register.mock.calls.map((c) => c[0])).toEqual(['/a', '/b', null, '/bad']);
    expect(error).toHaveBeenCalledWith('Failed to register the open document:', 'no registry');
  });
});
