// A fetch over the desktop's HTTP service, loaded on first use: the page
// itself may only reach the local inference service through the shell.
import { httpCancel, httpRequest } from './services';

let counter = 0;

function headersOf(init: RequestInit | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  new Headers(init?.headers).forEach((value, key) => {
    out[key] = value;
  });
  return out;
}

/** Sends the request through the shell; an abort cancels it there too. */
export async function shellFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
  const body = init?.body;
  if (body !== undefined && body !== null && typeof body !== 'string') {
    throw new TypeError('only text bodies can be sent through the desktop HTTP service');
  }
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw signal.reason ?? new DOMException('Aborted', 'AbortError');
  const requestId = `http-${Date.now()}-${++counter}`;
  const onAbort = () => void httpCancel(requestId).catch(() => {});
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    const reply = await httpRequest({ url, method: init?.method ?? 'GET', headers: headersOf(init), body: body ?? undefined, requestId });
    if (signal?.aborted) throw signal.reason ?? new DOMException('Aborted', 'AbortError');
    return new Response(reply.status === 204 || reply.status === 304 ? null : reply.body, {
      status: reply.status,
      headers: reply.headers,
    });
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
}
