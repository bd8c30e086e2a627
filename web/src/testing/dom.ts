// jsdom lacks layout: give CodeMirror the few geometry calls it makes.
const emptyRect = (): DOMRect => ({
  x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0, toJSON: () => ({}),
}) as DOMRect;

const emptyList = (): DOMRectList => {
  const list = [] as unknown as DOMRectList & { item: (i: number) => DOMRect | null };
  list.item = () => null;
  return list;
};

if (typeof Range !== 'undefined') {
  Range.prototype.getBoundingClientRect ??= emptyRect;
  Range.prototype.getClientRects ??= emptyList;
}
if (typeof Element !== 'undefined') {
  Element.prototype.scrollIntoView ??= () => {};
}

export {};
