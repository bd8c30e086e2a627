import { describe, expect, it } from 'vitest';
import { commandRasterizer } from './batchRasterizer';

describe('commandRasterizer', () => {
  it('renders at scale 2 and sends a missing password as null', async () => {
    const calls: unknown[][] = [];
    const rasterizer = commandRasterizer(async (...args) => {
      calls.push(args.slice(0, 4));
      return ['/p/1.png'];
    });
    expect(await rasterizer.rasterize('/v/a.pdf', '/v/pages')).toEqual(['/p/1.png']);
    await rasterizer.rasterize('/v/a.pdf', '/v/pages', 'pw');
    expect(calls).toEqual([
      ['/v/a.pdf', null, '/v/pages', 2],
      ['/v/a.pdf', 'pw', '/v/pages', 2],
    ]);
  });

  it.each([
    [{ code: 'password' }, undefined, 'PdfPasswordRequiredError', 'This PDF is password-protected.'],
    [{ code: 'password' }, 'x', 'PdfPasswordRequiredError', 'Incorrect PDF password.'],
    [{ code: 'other', message: 'broken xref' }, undefined, 'Error', 'broken xref'],
    ['plain text', undefined, 'Error', 'plain text'],
  ])('turns the refusal %j into a %s error', async (reason, password, name, message) => {
    const rasterizer = commandRasterizer(() => Promise.reject(reason));
    const failure = await rasterizer.rasterize('/v/a.pdf', '/v/pages', password).catch((e: Error) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).name).toBe(name);
    expect((failure as Error).message).toBe(message);
  });
});
