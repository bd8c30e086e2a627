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

/** How often each Origin and Style name is written. */
export interface NameCounts {
  origins: ReadonlyMap<string, number>;
  styles: ReadonlyMap<string, number>;
}

const NO_COUNTS: NameCounts = { origins: new Map(), styles: new Map() };

// Kept by subtree identity like the name sets above: completion asks on
// every keystroke at a line's start, and a volume's tree is mostly the
// subtrees of the previous one.
const counted = new WeakMap<Tree | TreeBuffer, NameCounts>();

function addCounts(into: Map<string, number>, from: ReadonlyMap<string, number>): void {
  for (const [name, n] of from) into.set(name, (into.get(name) ?? 0) + n);
}

function countParts(parts: NameCounts[]): NameCounts {
  const filled = parts.filter((part) => part !== NO_COUNTS);
  if (filled.length === 0) return NO_COUNTS;
  if (filled.length === 1) return filled[0];
  const origins = new Map<string, number>();
  const styles = new Map<string, number>();
  for (const part of filled) {
    addCounts(origins, part.origins);
    addCounts(styles, part.styles);
  }
  return { origins, styles };
}

function bufferCounts(buffer: TreeBuffer, offset: number, doc: Text): NameCounts {
  const data = buffer.buffer;
  const types = buffer.set.types;
  let origins: Map<string, number> | null = null;
  let styles: Map<string, number> | null = null;
  for (let i = 0; i < data.length; i += 4) {
    const kind = types[data[i]].name;
    if (kind !== 'Origin' && kind !== 'Style') continue;
    const name = doc.sliceString(offset + data[i + 1], offset + data[i + 2]).trim();
    if (name === '') continue;
    const map = kind === 'Origin' ? (origins ??= new Map()) : (styles ??= new Map());
    map.set(name, (map.get(name) ?? 0) + 1);
  }
  if (!origins && !styles) return NO_COUNTS;
  return { origins: origins ?? new Map(), styles: styles ?? new Map() };
}

function countsOf(node: Tree | TreeBuffer, offset: number, doc: Text): NameCounts {
  const known = counted.get(node);
  if (known) return known;
  let counts: NameCounts;
  if (node instanceof TreeBuffer) counts = bufferCounts(node, offset, doc);
  else if (node.type.name === 'Origin' || node.type.name === 'Style') {
    const name = doc.sliceString(offset, offset + node.length).trim();
    if (name === '') counts = NO_COUNTS;
    else {
      const one = new Map([[name, 1]]);
      counts = node.type.name === 'Origin' ? { origins: one, styles: new Map() } : { origins: new Map(), styles: one };
    }
  } else {
    const parts: NameCounts[] = [];
    for (let i = 0; i < node.children.length; i++) parts.push(countsOf(node.children[i], offset + node.positions[i], doc));
    counts = countParts(parts);
  }
  counted.set(node, counts);
  return counts;
}

/**
 * How often each trimmed, non-empty name of an `Origin` or a `Style` node
 * of the tree is written, as far as the tree reaches. The maps are shared:
 * copy them before changing them.
 */
export function nameCounts(tree: Tree, doc: Text): NameCounts {
  return countsOf(tree, 0, doc);
}
