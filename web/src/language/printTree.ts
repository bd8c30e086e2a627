import type { SyntaxNode, Tree } from '@lezer/common';

/**
 * Compact text form of a syntax tree for tests and debugging: inner nodes
 * as Name(children), leaves as Name"text" with the text JSON-quoted.
 */
export function printTree(tree: Tree | SyntaxNode, text: string): string {
  const out: string[] = [];
  const cursor = tree.cursor();
  const visit = (): void => {
    const name = cursor.name;
    const from = cursor.from;
    const to = cursor.to;
    if (cursor.firstChild()) {
      out.push(name, '(');
      let first = true;
      do {
        if (!first) out.push(',');
        first = false;
        visit();
      } while (cursor.nextSibling());
      cursor.parent();
      out.push(')');
    } else {
      out.push(name, JSON.stringify(text.slice(from, to)));
    }
  };
  visit();
  return out.join('');
}
