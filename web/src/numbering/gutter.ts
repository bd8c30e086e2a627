import { syntaxTree } from '@codemirror/language';
import { EditorView, GutterMarker, gutter, type BlockInfo } from '@codemirror/view';
import type { EditorState, Extension } from '@codemirror/state';
import type { SyntaxNode } from '@lezer/common';
import { buildIconSvg } from '../theme/icons';
import {
  MAX_START_PAGE,
  firstPageLine,
  nodeNumber,
  numberLabel,
  pageLabel,
  pageNumberFrom,
  panelCount,
  startPage,
  setStartPage,
  type FirstPageLine,
  type NodeNumber,
} from './numbering';

class PageNumberMarker extends GutterMarker {
  constructor(readonly number: NodeNumber) {
    super();
  }

  eq(other: GutterMarker): boolean {
    return other instanceof PageNumberMarker && numberLabel(other.number) === numberLabel(this.number);
  }

  toDOM(view: EditorView): Node {
    const el = view.dom.ownerDocument.createElement('span');
    el.className = 'cm-quibbet-page-number';
    el.textContent = pageLabel(this.number);
    return el;
  }
}

class PanelNumberMarker extends GutterMarker {
  constructor(readonly number: NodeNumber) {
    super();
  }

  eq(other: GutterMarker): boolean {
    return other instanceof PanelNumberMarker && numberLabel(other.number) === numberLabel(this.number);
  }

  toDOM(view: EditorView): Node {
    const doc = view.dom.ownerDocument;
    const el = doc.createElement('span');
    el.className = 'cm-quibbet-panel-number';
    const page = doc.createElement('span');
    page.className = 'cm-quibbet-panel-page';
    page.textContent = pageLabel(this.number) + '.';
    el.append(page, doc.createTextNode(String(this.number.panel)));
    return el;
  }
}

/** A start page typed into the field: ASCII digits only, 1 to 9999. */
export function parseStartPage(value: string): number | null {
  if (!/^[0-9]+$/.test(value)) return null;
  const n = parseInt(value, 10);
  return n >= 1 && n <= MAX_START_PAGE ? n : null;
}

class StartPageMarker extends GutterMarker {
  constructor(readonly page: number, readonly spread: boolean) {
    super();
  }

  eq(other: GutterMarker): boolean {
    return other instanceof StartPageMarker && other.page === this.page && other.spread === this.spread;
  }

  toDOM(view: EditorView): Node {
    const doc = view.dom.ownerDocument;
    const current = this.page;
    const box = doc.createElement('span');
    box.className = 'cm-quibbet-page-number cm-quibbet-start-page';

    const input = doc.createElement('input');
    input.className = 'cm-quibbet-start-input';
    input.type = 'text';
    input.inputMode = 'numeric';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = String(current);
    input.setAttribute('aria-label', 'First page number');
    input.title = 'First page number. Numbering starts here.';
    const resize = (): void => {
      input.style.width = `${Math.max(1, input.value.length)}ch`;
    };
    resize();

    let committed = false;
    const commit = (n: number | null): boolean => {
      if (committed || n === null || n === current) return false;
      const tr = setStartPage(view.state, n);
      if (!tr) return false;
      committed = true;
      const hadFocus = doc.activeElement === input;
      input.value = String(n);
      view.dispatch(tr);
      if (hadFocus) {
        const next = view.dom.querySelector<HTMLInputElement>('.cm-quibbet-start-input');
        if (next && next !== input) {
          next.focus();
          next.select();
        }
      }
      return true;
    };
    const step = (d: number): void => {
      const base = parseStartPage(input.value) ?? current;
      commit(Math.min(MAX_START_PAGE, Math.max(1, base + d)));
    };
    const restore = (): void => {
      input.value = String(current);
      resize();
    };

    input.addEventListener('input', () => {
      const digits = input.value.replace(/[^0-9]/g, '');
      if (digits !== input.value) input.value = digits;
      resize();
    });
    let selectOnRelease = false;
    input.addEventListener('mousedown', () => {
      selectOnRelease = doc.activeElement !== input;
    });
    input.addEventListener('mouseup', (e) => {
      if (!selectOnRelease) return;
      selectOnRelease = false;
      e.preventDefault();
      input.select();
    });
    input.addEventListener('focus', () => input.select());
    input.addEventListener('keydown', (e) => {
      if (e.isComposing) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        view.focus();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        restore();
        view.focus();
      } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
        e.preventDefault();
        step(e.key === 'ArrowUp' ? 1 : -1);
      }
    });
    input.addEventListener('blur', () => {
      if (!commit(parseStartPage(input.value)) && !committed) restore();
    });

    const stepper = (icon: string, label: string, d: number, disabled: boolean): HTMLButtonElement => {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'cm-quibbet-start-step';
      button.tabIndex = -1;
      button.setAttribute('aria-label', label);
      button.title = label;
      if (disabled) button.setAttribute('aria-disabled', 'true');
      button.appendChild(buildIconSvg(doc, icon, 3));
      // Keep the focus where it is: the input commits on losing it.
      button.addEventListener('mousedown', (e) => e.preventDefault());
      button.addEventListener('click', () => step(d));
      return button;
    };
    const steppers = doc.createElement('span');
    steppers.className = 'cm-quibbet-start-steppers';
    steppers.append(
      stepper('chevron-up', 'Start numbering one page later', 1, current >= MAX_START_PAGE),
      stepper('chevron-down', 'Start numbering one page earlier', -1, current <= 1),
    );

    box.append(steppers, input);
    if (this.spread) box.append(doc.createTextNode(`-${current + 1}`));
    return box;
  }
}

/** The marker of a line's structural node, or none. */
function markerOf(node: SyntaxNode, first: FirstPageLine | null, number: NodeNumber | null): GutterMarker | null {
  if (!number) return null;
  if (number.panel !== null) return new PanelNumberMarker(number);
  if (first && first.node.from === node.from && first.node.name === node.name) {
    return new StartPageMarker(number.page, number.spread);
  }
  return new PageNumberMarker(number);
}

/** The marker of the line that starts at lineFrom: the structural node that starts on it, numbered. */
export function markerOfLine(state: EditorState, lineFrom: number): GutterMarker | null {
  const docLine = state.doc.lineAt(lineFrom);
  const pos = docLine.from + /^\s*/u.exec(docLine.text)![0].length;
  const tree = syntaxTree(state);
  let panel: SyntaxNode | null = null;
  let page: SyntaxNode | null = null;
  for (let node: SyntaxNode | null = tree.resolveInner(pos, 1); node; node = node.parent) {
    if (!panel && node.name === 'Panel') panel = node;
    if (!page && (node.name === 'Page' || node.name === 'Spread')) page = node;
  }
  const onLine = (n: SyntaxNode | null): boolean => !!n && n.from >= docLine.from && n.from <= docLine.to;
  const node = onLine(panel) ? panel! : onLine(page) ? page! : null;
  if (!node) return null;
  const number = nodeNumber(node, state.doc);
  return number && markerOf(node, firstPageLine(tree.topNode, state.doc), number);
}

/**
 * The marker of every line from the line at `from` to the one at `to`, by
 * line start, read in one walk over the pages and panels there: what
 * markerOfLine gives each line, with each page numbered once.
 */
export function markersIn(state: EditorState, from: number, to: number): Map<number, GutterMarker | null> {
  const doc = state.doc;
  const tree = syntaxTree(state);
  const firstLine = doc.lineAt(from);
  const lastLine = doc.lineAt(to);
  const panels: SyntaxNode[] = [];
  const pages: SyntaxNode[] = [];
  tree.iterate({
    from: firstLine.from,
    to: lastLine.to,
    enter: (ref) => {
      const name = ref.name;
      if (name === 'Panel') panels.push(ref.node);
      else if (name === 'Page' || name === 'Spread') pages.push(ref.node);
      else if (name === 'Line') return false;
      return undefined;
    },
  });
  const top = tree.topNode;
  const first = firstPageLine(top, doc);
  const start = startPage(top, doc);
  const pageNumbers = new Map<number, NodeNumber>();
  const marks = new Map<number, GutterMarker | null>();
  // Pages and panels each lie apart, in document order, and the lines'
  // first characters move forward: the node holding a line's first
  // character (as the innermost node there and its parents do) is the
  // first of its kind that ends after it, when it starts at or before it.
  let nextPanel = 0;
  let nextPage = 0;
  let lineFrom = firstLine.from;
  const lines = doc.iterLines(firstLine.number, lastLine.number + 1);
  for (lines.next(); !lines.done; lines.next()) {
    const text = lines.value;
    const lineTo = lineFrom + text.length;
    const pos = lineFrom + /^\s*/u.exec(text)![0].length;
    while (nextPanel < panels.length && panels[nextPanel].to <= pos) nextPanel++;
    while (nextPage < pages.length && pages[nextPage].to <= pos) nextPage++;
    const holding = (list: SyntaxNode[], i: number): SyntaxNode | null =>
      i < list.length && list[i].from <= pos && list[i].from >= lineFrom && list[i].from <= lineTo ? list[i] : null;
    const node = holding(panels, nextPanel) ?? holding(pages, nextPage);
    let marker: GutterMarker | null = null;
    if (node) {
      let number: NodeNumber | null;
      if (node.name === 'Panel') {
        const parent = node.parent;
        number = parent && (parent.name === 'Page' || parent.name === 'Spread') ? pageNumberOf(parent) : null;
        number = number && { ...number, panel: panelCount(node) };
      } else number = pageNumberOf(node);
      marker = markerOf(node, first, number);
    }
    marks.set(lineFrom, marker);
    lineFrom = lineTo + 1;
  }
  return marks;

  function pageNumberOf(page: SyntaxNode): NodeNumber {
    let number = pageNumbers.get(page.from);
    // Numbered as nodeNumber numbers it: below the top node, whose first page line gives the start.
    if (number === undefined) pageNumbers.set(page.from, (number = pageNumberFrom(page, top, start)));
    return number;
  }
}

// The markers of the lines on screen, made once per editor state: the
// gutter asks for every line there after each keystroke.
const shown = new WeakMap<EditorView, { state: EditorState; from: number; to: number; marks: Map<number, GutterMarker | null> }>();

/** The marker of one line: the structural node that starts on it, numbered. */
export function lineMarker(view: EditorView, line: BlockInfo): GutterMarker | null {
  let known = shown.get(view);
  if (!known || known.state !== view.state || line.from < known.from || line.from > known.to) {
    const { from, to } = view.viewport;
    if (line.from < from || line.from > to) return markerOfLine(view.state, line.from);
    known = { state: view.state, from, to, marks: markersIn(view.state, from, to) };
    shown.set(view, known);
  }
  const marker = known.marks.get(line.from);
  return marker === undefined ? markerOfLine(view.state, line.from) : marker;
}

const gutterTheme = EditorView.baseTheme({
  '.cm-quibbet-structure .cm-gutterElement': {
    padding: '0 0.7em 0 0.9em',
    textAlign: 'right',
    fontVariantNumeric: 'tabular-nums',
    cursor: 'default',
  },
  '.cm-quibbet-page-number': { color: 'var(--syn-structure, #8250df)', fontWeight: '600' },
  '.cm-quibbet-panel-number': { color: 'var(--cm-gutter-fg, #6c6c6c)' },
  '.cm-quibbet-panel-page': { opacity: '0.55' },
  '.cm-quibbet-start-page': { display: 'inline-flex', alignItems: 'baseline', gap: '0.2em', cursor: 'text' },
  '.cm-quibbet-start-input': {
    font: 'inherit',
    color: 'inherit',
    lineHeight: 'inherit',
    background: 'transparent',
    border: 'none',
    borderBottom: '1px dotted currentColor',
    borderRadius: '0',
    padding: '0',
    margin: '0',
    outline: 'none',
    textAlign: 'right',
  },
  '.cm-quibbet-start-input:hover': { borderBottomStyle: 'solid' },
  '.cm-quibbet-start-input:focus': {
    borderBottomColor: 'transparent',
    outline: '1px solid var(--accent, #2b6fd4)',
    outlineOffset: '1px',
    borderRadius: '2px',
  },
  '.cm-quibbet-start-steppers': { display: 'inline-flex', flexDirection: 'column', alignItems: 'center' },
  '.cm-quibbet-start-step': {
    display: 'block',
    border: 'none',
    background: 'none',
    padding: '0 0.15em',
    margin: '0',
    color: 'var(--cm-gutter-fg, #6c6c6c)',
    opacity: '0.6',
    cursor: 'pointer',
    lineHeight: '0',
  },
  '.cm-quibbet-start-step svg': { width: '0.75em', height: '0.75em' },
  '.cm-quibbet-start-step:hover': { opacity: '1', color: 'var(--syn-structure, #8250df)' },
  '.cm-quibbet-start-step[aria-disabled="true"]': {
    opacity: '0.2',
    cursor: 'default',
    color: 'var(--cm-gutter-fg, #6c6c6c)',
  },
});

/** The numbering gutter: page, spread and panel numbers, and the first page number field. */
export const StructureGutter: Extension = [
  gutter({
    class: 'cm-quibbet-structure',
    lineMarker,
    lineMarkerChange: (update) => update.docChanged || syntaxTree(update.startState) !== syntaxTree(update.state),
    initialSpacer: () => new PanelNumberMarker({ page: 888, spread: false, panel: 88 }),
  }),
  gutterTheme,
];
