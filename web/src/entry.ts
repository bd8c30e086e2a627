// Which window this page is, read once from its URL query.
import { queryValues } from './platform/pathText';

export type WindowKind =
  | { kind: 'settings' }
  | { kind: 'series'; seriesFilePath: string }
  | { kind: 'document'; initialPath: string | null };

/** "settings" wins over "series"; anything else is a document window, opening `path` when given. */
export function windowKindOf(search: string): WindowKind {
  // Read so that a path whose name is not UTF-8 keeps its bytes.
  const query = queryValues(search);
  if (query.has('settings')) return { kind: 'settings' };
  const series = query.get('series');
  if (series !== undefined) return { kind: 'series', seriesFilePath: series };
  return { kind: 'document', initialPath: query.get('path') ?? null };
}

export type FetchFunction = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

/**
 * The fetch of the inference client's web requests: inside the shell the
 * desktop's HTTP service, whose module is loaded on first use; outside it
 * the browser's own.
 */
export function chooseFetch(inShell: boolean): FetchFunction {
  if (!inShell) return (input, init) => fetch(input, init);
  return (input, init) => import('./platform/httpFetch').then((module) => module.shellFetch(input, init));
}
