import { Tree, TreeBuffer } from '@lezer/common';
import type { Text } from '@codemirror/state';
import { compareNames } from '../language/lineIndex';

/** The distinct Origin and Style names written in a text, each list sorted. */
export interface AttribNames {
  origins: string[];
  styles: string[];
}

interface NameSets {
  origins: ReadonlySet<string>;
  styles: ReadonlySet<string>;
}

const EMPTY: NameSets = { origins: new Set(), styles: new Set() };

// A subtree that the parser reused after an edit is the same object and
// covers the same text, so its names are remembered by identity: after a
// keystroke only the subtrees on the path to the edit are read again.
const cache = new WeakMap<Tree | TreeBuffer, NameSets>();

const size = (names: NameSets): number => names.origins.size + names.styles.size;

function within(part: NameSets, whole: NameSets): boolean {
  for (const name of part.origins) if (!whole.origins.has(name)) return false;
  for (const name of part.styles) if (!whole.styles.has(name)) return false;
  return true;
}

/**
 * The names of all parts. When the largest part holds them all, that part
 * itself: the names of a volume's pages mostly repeat, so after an edit
 * the node sets on the path to it are those of an untouched neighbour,
 * and the whole tree's names keep their identity.
 */
function union(parts: NameSets[]): NameSets {
  let largest = EMPTY;
  for (const part of parts) if (size(part) > size(largest)) largest = part;
  if (parts.every((part) => part === largest || within(part, largest))) return largest;
  const origins = new Set<string>();
  const styles = new Set<string>();
  for (const part of parts) {
    for (const name of part.origins) origins.add(name);
    for (const name of part.styles) styles.add(name);
  }
  return { origins, styles };
}

function leafNames(kind: string, text: string): NameSets {
  const name = text.trim();
  if (name === '') return EMPTY;
  return kind === 'Origin' ? { origins: new Set([name]), styles: new Set() } : { origins: new Set(), styles: new Set([name]) };
}

function bufferNames(buffer: TreeBuffer, offset: number, doc: Text): NameSets {
  const data = buffer.buffer;
  const types = buffer.set.types;
  let origins: Set<string> | null = null;
  let styles: Set<string> | null = null;
  for (let i = 0; i < data.length; i += 4) {
    const kind = types[data[i]].name;
    if (kind !== 'Origin' && kind !== 'Style') continue;
    const name = doc.sliceString(offset + data[i + 1], offset + data[i + 2]).trim();
    if (name === '') continue;
    if (kind === 'Origin') (origins ??= new Set()).add(name);
    else (styles ??= new Set()).add(name);
  }
  if (!origins && !styles) return EMPTY;
  return { origins: origins ?? new Set(), styles: styles ?? new Set() };
}

function namesOf(node: Tree | TreeBuffer, offset: number, doc: Text): NameSets {
  const known = cache.get(node);
  if (known) return known;
  let names: NameSets;
  if (node instanceof TreeBuffer) names = bufferNames(node, offset, doc);
  else if (node.type.name === 'Origin' || node.type.name === 'Style') {
    names = leafNames(node.type.name, doc.sliceString(offset, offset + node.length));
  } else {
    const parts: NameSets[] = [];
    for (let i = 0; i < node.children.length; i++) parts.push(namesOf(node.children[i], offset + node.positions[i], doc));
    names = union(parts);
  }
  cache.set(node, names);
  return names;
}

let lastNames: NameSets | null = null;
let lastSorted: AttribNames = { origins: [], styles: [] };

/**
 * The names of every `Origin` and `Style` node of the tree as far as it
 * reaches, trimmed, without the empty name, sorted for the user's locale.
 */
export function attribNames(tree: Tree, doc: Text): AttribNames {
  const names = namesOf(tree, 0, doc);
  // The sets of a tree never change, so the same sets sort the same way.
  if (names !== lastNames) {
    lastNames = names;
    lastSorted = { origins: [...names.origins].sort(compareNames), styles: [...names.styles].sort(compareNames) };
  }
  return { origins: [...lastSorted.origins], styles: [...lastSorted.styles] };
}
