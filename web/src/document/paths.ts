// Path helpers shared by the front end. Paths may come from any desktop, so
// both "/" and "\" count as separators; joined paths use "/".

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

/** The last component of a path ("/" and "\" both separate); the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const name = path.slice(lastSeparator(path) + 1);
  return name === '' ? path : name;
}

/** The folder of a path; "/" when there is none above it, which ends an upward walk. */
export function folderOf(path: string): string {
  const at = lastSeparator(path);
  return at <= 0 ? '/' : path.slice(0, at);
}

/** The folder (without one trailing separator), "/", and the name. */
export function joinPath(folder: string, name: string): string {
  const base = folder.endsWith('/') || folder.endsWith('\\') ? folder.slice(0, -1) : folder;
  return base + '/' + name;
}
