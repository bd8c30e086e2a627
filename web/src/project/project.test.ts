import { describe, expect, it } from 'vitest';
import {
  absolutizeImages,
  filterPageImages,
  newId,
  newPage,
  newProject,
  pageImagesDirFor,
  pageNumbers,
  parseProject,
  projectPathFor,
  relativizeImages,
  serializeProject,
  writeProjectFile,
  type PageProject,
} from './project';

const page = (extra: Record<string, unknown> = {}) => ({ id: 'page-1', image: 'a.png', ...extra });
const file = (root: unknown) => JSON.stringify(root);
const v1 = (pages: unknown[], extra: Record<string, unknown> = {}) => file({ version: 1, pages, ...extra });
const boxes = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `b${i}`, rect: [0, 0, 1, 1] }));

describe('parseProject errors', () => {
  it.each([
    ['text that is not JSON', '{', /^project file is not valid JSON: /],
    ['null', 'null', 'project file is not a JSON object'],
    ['a number', '3', 'project file is not a JSON object'],
    ['a top-level list passes the object check and fails on version', '[]', 'unsupported project version undefined (this quibbet reads version 1)'],
    ['a newer version', file({ version: 2, pages: [] }), 'unsupported project version 2 (this quibbet reads version 1)'],
    ['the version as text shows its quotes', file({ version: '1', pages: [] }), 'unsupported project version "1" (this quibbet reads version 1)'],
    ['no version', file({ pages: [] }), 'unsupported project version undefined (this quibbet reads version 1)'],
    ['no pages', file({ version: 1 }), 'project file has no pages array'],
    ['a page that is not an object', v1([page(), 5]), 'page 1 is not an object'],
    ['a page without image', v1([{ id: 'p' }]), 'page 0 is missing id/image'],
    ['panels not a list', v1([page({ panels: {} })]), 'page 0 panels is not an array'],
    [
      'the fourth text box with three numbers',
      v1([page({ texts: [0, 1, 2, 3].map((i) => ({ id: `t${i}`, rect: i === 3 ? [0, 0, 1] : [0, 0, 1, 1] })) })]),
      'page 0 texts[3] is malformed',
    ],
    ['a non-finite corner is no number', v1([page({ panels: [{ id: 'p', rect: [0, 0, 1, '2'] }] })]), 'page 0 panels[0] is malformed'],
    ['an element that is not an object', v1([page({ texts: ['x'] })]), 'page 0 texts[0] is malformed'],
    ['sfx not a list', v1([page({ sfx: 'x' })]), 'page 0 sfx is not an array'],
    ['a label without y', v1([page({ sfx: [{ id: 's', x: 1 }] })]), 'page 0 sfx[0] is malformed'],
    ['an earlier check wins over a later page', v1([page({ texts: 3 }), 7]), 'page 1 is not an object'],
    [
      'a page of more boxes and labels than a page may hold',
      v1([page(), page({ panels: boxes(1), texts: boxes(999), sfx: [{ id: 's', x: 1, y: 1 }] })]),
      'page 1 holds 1001 boxes and labels; a page may hold at most 1000',
    ],
    ['a malformed box is named before the count', v1([page({ texts: [...boxes(1000), 'x'] })]), 'page 0 texts[1000] is malformed'],
  ])('%s', (_name, text, message) => {
    expect(() => parseProject(text)).toThrow(message);
  });
});

describe('parseProject values', () => {
  it('reads a page that holds as many boxes and labels as a page may', () => {
    expect(parseProject(v1([page({ texts: boxes(1000) })])).pages[0].texts).toHaveLength(1000);
  });

  it('reads defaults for what is missing or of the wrong kind', () => {
    const p = parseProject(
      '\uFEFF' +
        v1(
          [
            page({ width: 'x', height: Infinity, spread: 1, detect: { checkpoint: 'c' }, order: 4, manualOrder: { panels: 1, texts: true } }),
          ],
          { origin: '', pairingOverrides: [{ a: 1 }], extra: true },
        ),
    );
    expect(p).toEqual({
      version: 1,
      pages: [
        {
          id: 'page-1',
          image: 'a.png',
          width: 0,
          height: 0,
          spread: false,
          panels: [],
          texts: [],
          sfx: [],
          order: { panels: [], texts: [] },
          manualOrder: { panels: false, texts: true },
        },
      ],
      origin: 'TL',
      pairingOverrides: [],
    });
  });

  it('keeps boxes, stamps and orders, dropping unknown members', () => {
    const p = parseProject(
      v1([
        page({
          detect: { threshold: 0.5, at: 7 },
          panels: [{ id: 'panel-1', rect: [0, 0, 10, 10], source: 'manual', score: 0.9, colour: 'red' }],
          texts: [{ id: 'text-1', rect: [1, 1, 2, 2], source: 'magic', ocrText: '' }],
          sfx: [{ id: 'sfx-1', x: 3, y: 4, z: 5 }],
          order: { panels: ['panel-1', 3], texts: 'x' },
        }),
      ], { origin: 'SFX' }),
    );
    const [pg] = p.pages;
    expect(pg.detect).toEqual({ threshold: 0.5, checkpoint: '', at: '' });
    expect(pg.panels).toEqual([{ id: 'panel-1', rect: [0, 0, 10, 10], source: 'manual', score: 0.9 }]);
    expect(pg.texts).toEqual([{ id: 'text-1', rect: [1, 1, 2, 2], source: 'detected', ocrText: '' }]);
    expect(pg.sfx).toEqual([{ id: 'sfx-1', x: 3, y: 4 }]);
    expect(pg.order).toEqual({ panels: ['panel-1'], texts: [] });
    expect(p.origin).toBe('SFX');
  });
});

describe('sidecar text', () => {
  const project: PageProject = {
    ...newProject(),
    pages: [
      {
        id: 'page-a',
        image: '/v/Vol Page Images/page-0001.png',
        width: 800,
        height: 1200,
        spread: false,
        detect: { threshold: 0.6, checkpoint: 'ck', at: '2026-01-02T03:04:05.678Z' },
        panels: [],
        texts: [{ id: 'text-a', rect: [0.1, 2, 3e21, 4], source: 'detected', score: 0.25, ocrText: 'あ' }],
        sfx: [],
        order: { panels: [], texts: ['text-a'] },
        manualOrder: { panels: false, texts: false },
      },
    ],
  };

  it('is two-space JSON with each rect number on its own line and a final line feed', () => {
    const text = serializeProject(project);
    expect(text).toBe(JSON.stringify(project, null, 2) + '\n');
    expect(text).toContain('"rect": [\n            0.1,\n            2,\n            3e+21,\n            4\n          ]');
    expect(text).toContain('"panels": []');
  });

  it('reads back to the same text', () => {
    const text = serializeProject(project);
    expect(serializeProject(parseProject(text))).toBe(text);
  });
});

describe('paths beside a script', () => {
  it.each([
    ['/v/Vol 1.quibbet', '/v/Vol 1.quibbet-project', '/v/Vol 1 Page Images'],
    ['C:\\v\\A.QUIBBET', 'C:\\v\\A.quibbet-project', 'C:\\v\\A Page Images'],
    ['/v/notes.txt', '/v/notes.txt.quibbet-project', '/v/notes.txt Page Images'],
  ])('%s', (script, sidecar, images) => {
    expect(projectPathFor(script)).toBe(sidecar);
    expect(pageImagesDirFor(script)).toBe(images);
  });

  it('filters and sorts page images naturally, case and accents aside', () => {
    expect(filterPageImages(['/a/p10.png', '/a/p2.PNG', '/a/notes.txt', '/b/P1.jpeg', '/a/é3.jpg', '/a/e3.JPG'])).toEqual([
      '/a/é3.jpg',
      '/a/e3.JPG',
      '/b/P1.jpeg',
      '/a/p2.PNG',
      '/a/p10.png',
    ]);
  });

  it('numbers pages with a spread taking two', () => {
    const p = { ...newProject(), pages: [newPage('a'), { ...newPage('b'), spread: true }, newPage('c')] };
    expect(pageNumbers(p)).toEqual([1, 2, 4]);
  });

  it('stores images inside the folder relative and reads them back whole', () => {
    const p = {
      ...newProject(),
      pages: ['/v/Vol 1 Page Images/page-0001.png', '/elsewhere/x.png', 'D:\\scans\\y.png', '/vx/z.png'].map(newPage),
    };
    const stored = relativizeImages(p, '/v/');
    expect(stored.pages.map((pg) => pg.image)).toEqual(['Vol 1 Page Images/page-0001.png', '/elsewhere/x.png', 'D:\\scans\\y.png', '/vx/z.png']);
    expect(absolutizeImages(stored, '/v').pages.map((pg) => pg.image)).toEqual(p.pages.map((pg) => pg.image));
    expect(p.pages[0].image).toBe('/v/Vol 1 Page Images/page-0001.png');
  });

  it('makes ids of the kind', () => {
    expect(newId('text')).toMatch(/^text-[0-9a-f-]{36}$/);
    expect(newId('page')).not.toBe(newId('page'));
  });
});

describe('writeProjectFile', () => {
  const writes: [string, string][] = [];
  const files = {
    writeFile: async (path: string, text: string) => {
      if (path.includes('locked')) throw new Error('permission denied');
      writes.push([path, text]);
    },
  };

  it('writes nothing for a project without pages', async () => {
    await writeProjectFile(files, newProject(), '/v/a.quibbet');
    expect(writes).toEqual([]);
  });

  it('writes the sidecar with images relative to its folder', async () => {
    await writeProjectFile(files, { ...newProject(), pages: [newPage('/v/a Page Images/page-0001.png')] }, '/v/a.quibbet');
    expect(writes[0][0]).toBe('/v/a.quibbet-project');
    expect(parseProject(writes[0][1]).pages[0].image).toBe('a Page Images/page-0001.png');
  });

  it('names the sidecar in a failure', async () => {
    await expect(writeProjectFile(files, { ...newProject(), pages: [newPage('x.png')] }, '/locked/a.quibbet')).rejects.toThrow(
      "couldn't write the project file /locked/a.quibbet-project: permission denied",
    );
  });
});
