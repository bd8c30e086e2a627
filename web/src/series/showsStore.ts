// Keeps a form control showing what the series store holds. Svelte sets a
// control only when the value it computes changes, so a change the store
// refused (a failed save) would stay on screen as if it had been kept; each
// copy of the store's state sets the control again, unless the user is in
// the middle of typing into it.
type Control = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

export interface StoreValue {
  value: string | boolean;
  /** The window state's `storeRevision`. */
  revision: number;
}

export function showsStore(node: Control, shown: StoreValue) {
  let editing = false;
  let last = shown;
  const onInput = () => (editing = true);
  const onChange = () => (editing = false);
  node.addEventListener('input', onInput);
  node.addEventListener('change', onChange);
  show(node, shown.value);
  return {
    update(next: StoreValue) {
      if (!editing && (next.revision !== last.revision || next.value !== last.value)) show(node, next.value);
      last = next;
    },
    destroy() {
      node.removeEventListener('input', onInput);
      node.removeEventListener('change', onChange);
    },
  };
}

function show(node: Control, value: string | boolean): void {
  if (typeof value === 'boolean') {
    if (node instanceof HTMLInputElement) node.checked = value;
  } else if (node.value !== value) {
    node.value = value;
  }
}
