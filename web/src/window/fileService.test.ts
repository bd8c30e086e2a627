import { describe, expect, it, vi } from 'vitest';
import type { DirEntry } from '../platform/services';
import { NotUtf8Error } from '../document/errors';
import { FileService, readingAhead, scriptSaveFilter, type FilePlatform } from './fileService';

const file = (name: string): DirEntry => ({ name, isDirectory: false, isFile: true, isSymlink: false });
const dir = (name: string): DirEntry => ({ name, isDirectory: true, isFile: false, isSymlink: false });
const link = (name: string, isDirectory: boolean): DirEntry => ({ name, isDirectory, isFile: !isDirectory, isSymlink: true });

function fakePlatform(tree: Record<string, DirEntry[]> = {}, overrides: Partial<FilePlatform> = {}): FilePlatform {
  return {
    openDialog: vi.fn(async () => '/picked'),
    saveDialog: vi.fn(async () => '/saved'),
    readFile: vi.fn(async () => new Uint8Array()),
    writeBinaryFile: vi.fn(async () => {}),
    writeFileAtomic: vi.fn(async () => null),
    readDir: vi.fn(async (path: string) => tree[path] ?? []),
    exists: vi.fn(async () => true),
    ...overrides,
  };
}

describe('FileService', () => {
  it.each([
    ['vol1.quibbet', ['quibbet']],
    ['Untitled.quibbet', ['quibbet']],
    ['vol1.txt', ['txt', 'quibbet']],
    ['VOL1.TXT', ['txt', 'quibbet']],
    ['notes.txt.bak', ['quibbet']],
  ])('save filter for %s offers %j', (name, extensions) => {
    expect(scriptSaveFilter(name)).toEqual({ name: 'Quibbet Script', extensions });
  });

  it('asks the dialogs with the right filters and names', async () => {
    const platform = fakePlatform();
    const files = new FileService(platform);
    await files.pickOpenPath();
    await files.pickSavePath('vol1.txt');
    await files.pickSavePath('Vol. 1');
    await files.pickExportPath('vol1.docx');
    await files.pickPdfPath();
    await files.pickDirectory({ title: 'Choose', defaultPath: '/home/t' });
    await files.pickDirectory();
    expect(vi.mocked(platform.openDialog).mock.calls.map((c) => c[0])).toEqual([
      { filters: [{ name: 'Quibbet Script', extensions: ['quibbet', 'txt'] }] },
      { filters: [{ name: 'PDF', extensions: ['pdf'] }] },
      { directory: true, title: 'Choose', defaultPath: '/home/t' },
      { directory: true },
    ]);
    // The shown filter stays as designed; a name ending in any extension of
    // its kind keeps it (the script's ".txt" too where the filter shows only ".quibbet").
    expect(vi.mocked(platform.saveDialog).mock.calls.map((c) => c[0])).toEqual([
      {
        defaultPath: 'vol1.txt',
        filters: [{ name: 'Quibbet Script', extensions: ['txt', 'quibbet'] }],
        extensions: ['quibbet', 'txt'],
      },
      { defaultPath: 'Vol. 1', filters: [{ name: 'Quibbet Script', extensions: ['quibbet'] }], extensions: ['quibbet', 'txt'] },
      { defaultPath: 'vol1.docx', filters: [{ name: 'Word Document', extensions: ['docx'] }], extensions: ['docx'] },
    ]);
  });

  it('reads strictly as UTF-8, keeping the byte-order mark, and writes through the atomic write', async () => {
    const platform = fakePlatform({}, {
      readFile: async (path) =>
        path === '/sjis.txt' ? new Uint8Array([0x82, 0xa0]) : new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0x0d, 0x0a]),
    });
    const files = new FileService(platform);
    expect(await files.readFile('/a.quibbet')).toBe('\uFEFFa\r\n');
    await expect(files.readFile('/sjis.txt')).rejects.toBeInstanceOf(NotUtf8Error);
    await files.writeFile('/a.quibbet', 'text');
    expect(platform.writeFileAtomic).toHaveBeenCalledWith('/a.quibbet', 'text');
  });

  it('takes a read started ahead once, for its own path only, failures included', async () => {
    let reads = 0;
    const platform = fakePlatform({}, {
      readFile: vi.fn(async (path: string) => {
        reads += 1;
        if (path === '/missing.quibbet') throw 'cannot read /missing.quibbet: No such file or directory';
        return new TextEncoder().encode(`${path} #${reads}`);
      }),
    });
    const files = new FileService(readingAhead(platform, '/a.quibbet'));
    expect(platform.readFile).toHaveBeenCalledTimes(1);
    expect(await files.readFile('/b.quibbet')).toBe('/b.quibbet #2');
    expect(await files.readFile('/a.quibbet')).toBe('/a.quibbet #1');
    expect(await files.readFile('/a.quibbet')).toBe('/a.quibbet #3');
    const missing = new FileService(readingAhead(platform, '/missing.quibbet'));
    await Promise.resolve();
    await expect(missing.readFile('/missing.quibbet')).rejects.toBe('cannot read /missing.quibbet: No such file or directory');
    expect(platform.readFile).toHaveBeenCalledTimes(4);
  });

  it('passes a read failure through as its text', async () => {
    const files = new FileService(fakePlatform({}, { readFile: () => Promise.reject('permission denied: /etc/x') }));
    await expect(files.readFile('/etc/x')).rejects.toBe('permission denied: /etc/x');
  });

  it('lists the files of a folder, leaving folders out', async () => {
    const files = new FileService(
      fakePlatform({ 'C:\\pages\\': [file('page-0001.png'), dir('old'), file('page-0002.jpg'), link('linked.png', false)] }),
    );
    expect(await files.listDirectory('C:\\pages\\')).toEqual([
      'C:\\pages/page-0001.png',
      'C:\\pages/page-0002.jpg',
      'C:\\pages/linked.png',
    ]);
  });

  it('lists files below a folder depth first without following links', async () => {
    const files = new FileService(
      fakePlatform({
        '/s': [file('a.quibbet'), dir('vol1'), link('elsewhere', true), link('b.quibbet', false), file('z.quibbet')],
        '/s/vol1': [dir('deep'), file('v1.quibbet')],
        '/s/vol1/deep': [file('d.quibbet')],
        '/s/elsewhere': [file('never.quibbet')],
      }),
    );
    expect(await files.listFilesRecursive('/s')).toEqual([
      '/s/a.quibbet',
      '/s/vol1/deep/d.quibbet',
      '/s/vol1/v1.quibbet',
      '/s/z.quibbet',
    ]);
  });
});
