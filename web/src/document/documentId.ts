// The identity of the document a window holds now. Late answers of slow
// file operations compare against it; it also names the recovery folder.

let fallbackCounter = 0;

interface UuidSource {
  randomUUID?: () => string;
}

/** A random UUID, or "doc-<ms>-<n>" where the platform has no UUID generator. */
export function mintDocumentId(
  crypto: UuidSource | null | undefined = globalThis.crypto,
  now: () => number = Date.now,
): string {
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  fallbackCounter += 1;
  return `doc-${now()}-${fallbackCounter}`;
}
