import { describe, expect, test, vi } from 'vitest';
import JSZip from 'jszip';
import { creditLine, exportDocx, exportFileName, type ExportFiles } from './exportDocx';
import { runExport, type ExportActionContext } from './exportAction';
import { exportFormatById, type ExportFormat } from './formats';
import { EXAMPLE_SCRIPT } from './testing';

describe('creditLine', () => {
  test.each([
    ['', null],
    [' \t\n\u3000\u2028\u0085', null],
    ['Ann Lee', 'Translated by Ann Lee'],
    ['\u3000 Ann \n\t Lee\u00a0 ', 'Translated by Ann Lee'],
    ['Ann\r\nLee\u2029Sue', 'Translated by Ann Lee Sue'],
  ])('%j gives %j', (credit, line) => {
    expect(creditLine(credit)).toBe(line);
  });
});

describe('exportFileName', () => {
  test.each([
    ['Vol 3.quibbet', 'Vol 3.docx'],
    ['a.b.quibbet', 'a.b.docx'],
    ['Untitled', 'Untitled.docx'],
    ['notes.txt', 'notes.docx'],
    ['name.', 'name.docx'],
  ])('%j gives %j', (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});

function fakeFiles(answer: string | null) {
  const written: { path: string; bytes: Uint8Array }[] = [];
  const files = {
    pickExportPath: vi.fn(async (_name: string) => answer),
    writeBinaryFile: vi.fn(async (path: string, bytes: Uint8Array) => {
      written.push({ path, bytes });
    }),
  } satisfies ExportFiles;
  return { files, written };
}

const viz = exportFormatById('viz')!;

describe('exportDocx', () => {
  test('builds the document, asks for the place under the default name and writes it there', async () => {
    const { files, written } = fakeFiles('/out/Vol 3.docx');
    const result = await exportDocx({ text: EXAMPLE_SCRIPT, format: viz, files, title: 'Vol 3.quibbet' });
    expect(result).toEqual({ status: 'saved', path: '/out/Vol 3.docx' });
    expect(files.pickExportPath).toHaveBeenCalledWith('Vol 3.docx');
    expect(written).toHaveLength(1);
    const zip = await JSZip.loadAsync(written[0].bytes);
    expect(await zip.file('word/document.xml')!.async('string')).toContain('Later.');
  });

  test('a dismissed dialog writes nothing and answers cancelled', async () => {
    const { files } = fakeFiles(null);
    expect(await exportDocx({ text: EXAMPLE_SCRIPT, format: viz, files, title: 'Untitled' })).toEqual({ status: 'cancelled' });
    expect(files.pickExportPath).toHaveBeenCalledWith('Untitled.docx');
    expect(files.writeBinaryFile).not.toHaveBeenCalled();
  });

  test('a failure to build shows no dialog and reaches the caller', async () => {
    const broken: ExportFormat = { id: 'viz', label: 'Viz', build: () => { throw new Error('no layout'); } };
    const { files } = fakeFiles('/out/x.docx');
    await expect(exportDocx({ text: EXAMPLE_SCRIPT, format: broken, files, title: 'x' })).rejects.toThrow('no layout');
    expect(files.pickExportPath).not.toHaveBeenCalled();
  });

  test('a failed write reaches the caller', async () => {
    const { files } = fakeFiles('/out/x.docx');
    files.writeBinaryFile.mockRejectedValueOnce('disk full');
    await expect(exportDocx({ text: '', format: viz, files, title: 'x' })).rejects.toBe('disk full');
  });
});

describe('the export action', () => {
  function context(files: ExportFiles, options = { translatorCredit: '', includeNotes: true }) {
    const notify = vi.fn(async (_m: { title: string; detail: string }) => {});
    const readOptions = vi.fn(() => options);
    const ctx: ExportActionContext = {
      text: () => EXAMPLE_SCRIPT,
      title: () => 'Vol 3.quibbet',
      files,
      readOptions,
      notify,
      errorMessage: (e) => (e instanceof Error ? e.message : typeof e === 'string' ? e : ''),
    };
    return { ctx, notify, readOptions };
  }

  test('exports in the format of the id with the options read at that moment', async () => {
    const { files, written } = fakeFiles('/out/a.docx');
    const { ctx, notify, readOptions } = context(files, { translatorCredit: 'Ann', includeNotes: false });
    await runExport('one-peace', ctx);
    expect(readOptions).toHaveBeenCalledOnce();
    const xml = await (await JSZip.loadAsync(written[0].bytes)).file('word/document.xml')!.async('string');
    expect(xml).toContain('OnePeaceStyle');
    expect(xml).toContain('Translated by Ann');
    expect(xml).not.toContain('check');
    expect(notify).not.toHaveBeenCalled();
  });

  test('an id not in the table does nothing', async () => {
    const { files } = fakeFiles('/out/a.docx');
    const { ctx, notify, readOptions } = context(files);
    await runExport('pdf', ctx);
    expect(readOptions).not.toHaveBeenCalled();
    expect(files.pickExportPath).not.toHaveBeenCalled();
    expect(notify).not.toHaveBeenCalled();
  });

  test.each([
    ['a plain-text failure of the write', 'yen-press', 'Yen Press', 'permission denied'],
    ['a failure of the dialog', 'seven-seas', 'Seven Seas', new Error('dialog broke')],
  ])('%s is shown under the format label', async (_name, id, label, failure) => {
    const { files } = fakeFiles('/out/a.docx');
    if (typeof failure === 'string') files.writeBinaryFile.mockRejectedValueOnce(failure);
    else files.pickExportPath.mockRejectedValueOnce(failure);
    const { ctx, notify } = context(files);
    await runExport(id, ctx);
    expect(notify).toHaveBeenCalledWith({
      title: `Couldn't export the ${label} document.`,
      detail: typeof failure === 'string' ? failure : failure.message,
    });
  });
});
