import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  chooseInferenceClient,
  CommandInferenceClient,
  HttpInferenceClient,
  noInferenceClient,
  type FetchFn,
  type InferenceCommands,
} from './inference';

const health = { service: 'quibbet-infer', version: '1', detector: {}, ocr: {}, preprocess_variants: ['gray'] };
const detection = { width: 100, height: 200, panels: [{ rect: [0, 0, 50, 50], score: 0.9 }], texts: [] };

function commands(replies: Partial<Record<keyof InferenceCommands, unknown>>, calls: unknown[][] = []): InferenceCommands {
  const answer = (name: keyof InferenceCommands) => async (...args: unknown[]) => {
    calls.push([name, ...args]);
    const reply = replies[name];
    if (reply instanceof Rejection) throw reply.value;
    return reply as never;
  };
  return {
    inferHealth: answer('inferHealth'),
    inferWarmup: answer('inferWarmup'),
    inferDetect: answer('inferDetect'),
    inferOcr: answer('inferOcr'),
  };
}

class Rejection {
  constructor(readonly value: unknown) {}
}

describe('CommandInferenceClient', () => {
  it('sends only the options that are set and answers the records', async () => {
    const calls: unknown[][] = [];
    const client = new CommandInferenceClient({
      commands: commands({ inferHealth: health, inferDetect: detection, inferOcr: { texts: ['a', ''] } }, calls),
    });
    await client.health();
    expect(await client.detect('/p.png', { threshold: 0.6 })).toEqual(detection);
    expect(await client.ocr('/p.png', [[0, 0, 1, 1], [1, 1, 2, 2]])).toEqual(['a', '']);
    expect(calls).toEqual([
      ['inferHealth'],
      ['inferDetect', { path: '/p.png', threshold: 0.6 }],
      ['inferOcr', { path: '/p.png', boxes: [[0, 0, 1, 1], [1, 1, 2, 2]] }],
    ]);
  });

  it.each([
    ['another service', { inferHealth: { ...health, service: 'other' } }, 'health', 'unexpected inference backend: "other"'],
    ['no service member', { inferHealth: { version: '1' } }, 'health', 'unexpected inference backend: undefined'],
    ['a text rejection', { inferDetect: new Rejection('inference task failed: boom') }, 'detect', 'inference task failed: boom'],
    ['an object rejection', { inferDetect: new Rejection({ code: 7 }) }, 'detect', '{"code":7}'],
    ['a missing coordinate', { inferDetect: { ...detection, texts: [{ rect: [0, 0, 1], score: 1 }] } }, 'detect', 'malformed detection reply: texts[0].rect is not four finite numbers'],
    ['a null coordinate', { inferDetect: { ...detection, panels: [{ rect: [0, null, 1, 1], score: 1 }] } }, 'detect', /panels\[0\]\.rect/],
    ['no size', { inferDetect: { panels: [], texts: [] } }, 'detect', 'malformed detection reply: width is not a size'],
    ['fewer texts than boxes', { inferOcr: { texts: ['a'] } }, 'ocr', 'malformed OCR reply: 1 text for 2 boxes'],
    ['more texts than boxes', { inferOcr: { texts: ['a', 'b', 'c'] } }, 'ocr', 'malformed OCR reply: 3 texts for 2 boxes'],
    ['a text that is not one', { inferOcr: { texts: ['a', 5] } }, 'ocr', /malformed OCR reply/],
  ])('refuses %s', async (_name, replies, call, message) => {
    const client = new CommandInferenceClient({ commands: commands(replies) });
    const run =
      call === 'health' ? client.health() : call === 'detect' ? client.detect('/p.png') : client.ocr('/p.png', [[0, 0, 1, 1], [2, 2, 3, 3]]);
    await expect(run).rejects.toThrow(message);
  });

  it('calls the four commands by name through a given command call', async () => {
    const calls: unknown[] = [];
    const replies: Record<string, unknown> = { infer_health: health, infer_warmup: health, infer_detect: detection, infer_ocr: { texts: ['x'] } };
    const client = new CommandInferenceClient({
      invokeFn: async (name, args) => {
        calls.push(args === undefined ? [name] : [name, args]);
        return replies[name];
      },
    });
    await client.health();
    await client.warmup();
    await client.detect('/p.png', { preprocess: 'none' });
    await client.ocr('/p.png', [[0, 0, 1, 1]], { contrast: 40 });
    expect(calls).toEqual([
      ['infer_health'],
      ['infer_warmup'],
      ['infer_detect', { req: { path: '/p.png', preprocess: 'none' } }],
      ['infer_ocr', { req: { path: '/p.png', boxes: [[0, 0, 1, 1]], contrast: 40 } }],
    ]);
  });

  it('passes an error rejection on unchanged', async () => {
    const error = new Error('same');
    const client = new CommandInferenceClient({ commands: commands({ inferWarmup: new Rejection(error) }) });
    await expect(client.warmup()).rejects.toBe(error);
  });

  it('rejects every call without a configured service', async () => {
    await expect(noInferenceClient.detect('/p.png')).rejects.toThrow('no inference service configured');
  });
});

describe('HttpInferenceClient against a stub service on the loopback address', () => {
  let server: Server;
  let base: string;
  const requests: { method: string; url: string; type?: string; body: string }[] = [];
  const routes: Record<string, [number, string]> = {};

  beforeAll(async () => {
    server = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        requests.push({ method: req.method!, url: req.url!, type: req.headers['content-type'], body });
        const [status, reply] = routes[req.url!] ?? [404, 'not found'];
        res.writeHead(status).end(reply);
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  const client = () => new HttpInferenceClient({ baseUrl: base + '/', fetchFn: (url, init) => fetch(url, init) });

  it('sends the request records as JSON without a wrapper', async () => {
    routes['/api/health'] = [200, JSON.stringify(health)];
    routes['/api/warmup'] = [200, JSON.stringify(health)];
    routes['/api/detect'] = [200, JSON.stringify(detection)];
    routes['/api/ocr'] = [200, JSON.stringify({ texts: ['あ'] })];
    const c = client();
    await c.health();
    await c.warmup();
    await c.detect('/p.png', { threshold: 0.5, contrast: undefined });
    expect(await c.ocr('/p.png', [[1, 2, 3, 4]])).toEqual(['あ']);
    expect(requests).toEqual([
      { method: 'GET', url: '/api/health', type: undefined, body: '' },
      { method: 'POST', url: '/api/warmup', type: undefined, body: '' },
      { method: 'POST', url: '/api/detect', type: 'application/json', body: '{"path":"/p.png","threshold":0.5}' },
      { method: 'POST', url: '/api/ocr', type: 'application/json', body: '{"path":"/p.png","boxes":[[1,2,3,4]]}' },
    ]);
  });

  it.each([
    ['an error reply without JSON', '/api/detect', [500, 'oops'], '/api/detect failed: HTTP 500'],
    ['an error reply with a detail', '/api/detect', [422, '{"detail":"bad path"}'], 'bad path'],
    ['a success with a malformed box', '/api/detect', [200, '{"width":1,"height":1,"panels":[{"rect":[0,0,1,null],"score":1}],"texts":[]}'], /malformed detection reply/],
    ['another service', '/api/health', [200, '{"service":"x"}'], /^unexpected service on http:\/\/127\.0\.0\.1:\d+: "x"$/],
    ['a short OCR reply', '/api/ocr', [200, '{"texts":[]}'], 'malformed OCR reply: 0 texts for 1 box'],
  ] as const)('fails on %s', async (_name, route, reply, message) => {
    routes[route] = [...reply];
    const c = client();
    const run = route === '/api/health' ? c.health() : route === '/api/ocr' ? c.ocr('/p.png', [[0, 0, 1, 1]]) : c.detect('/p.png');
    await expect(run).rejects.toThrow(message);
  });
});

describe('chooseInferenceClient', () => {
  const fetchFn: FetchFn = async () => ({ ok: true, status: 200, json: async () => ({}) });
  it.each([
    ['"http" with blanks around it', '  http ', true, HttpInferenceClient, 'http://127.0.0.1:8807'],
    ['a base address ending in a slash', 'http://localhost:8807/', true, HttpInferenceClient, 'http://localhost:8807'],
    ['nothing inside the shell', null, true, CommandInferenceClient, undefined],
    ['blanks inside the shell', '   ', true, CommandInferenceClient, undefined],
    ['nothing outside the shell', null, false, HttpInferenceClient, 'http://127.0.0.1:8807'],
  ])('%s', (_name, setting, shell, kind, baseUrl) => {
    const client = chooseInferenceClient({ readSetting: () => setting, inDesktopShell: shell, fetchFn });
    expect(client).toBeInstanceOf(kind);
    if (baseUrl) expect((client as HttpInferenceClient).baseUrl).toBe(baseUrl);
  });

  it('counts storage that fails to read as no value', () => {
    const client = chooseInferenceClient({
      readSetting: () => {
        throw new Error('denied');
      },
      inDesktopShell: true,
      fetchFn,
    });
    expect(client).toBeInstanceOf(CommandInferenceClient);
  });

  it.each([
    ['inside the shell', true],
    ['outside the shell', false],
  ])('%s the HTTP client sends its requests with the fetch start-up gives it', async (_name, shell) => {
    const urls: string[] = [];
    const given: FetchFn = async (url) => (urls.push(url), { ok: true, status: 200, json: async () => health });
    await chooseInferenceClient({ readSetting: () => 'http', inDesktopShell: shell, fetchFn: given }).health();
    expect(urls).toEqual(['http://127.0.0.1:8807/api/health']);
  });
});
