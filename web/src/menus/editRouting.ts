// Undo, Redo and the emphasis commands act on the text field that has the
// keyboard focus when there is one (the Find field, a panel's input), and on
// the script otherwise.

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);
const EDITABLE_VALUES = new Set(['', 'true', 'plaintext-only']);

/** The focused text field other than the script editor, or null. */
export function focusedTextField(doc: Document = document): HTMLElement | null {
  const active = doc.activeElement;
  if (!active || active.closest('.cm-editor')) return null;
  const tag = active.tagName.toLowerCase();
  if (tag === 'textarea') {
    const area = active as HTMLTextAreaElement;
    return area.readOnly || area.disabled ? null : area;
  }
  if (tag === 'input') {
    const input = active as HTMLInputElement;
    if (input.readOnly || input.disabled) return null;
    return TEXT_INPUT_TYPES.has(input.type.toLowerCase()) ? input : null;
  }
  const editable = active.closest('[contenteditable]');
  if (editable && EDITABLE_VALUES.has((editable.getAttribute('contenteditable') ?? '').toLowerCase())) {
    return active as HTMLElement;
  }
  return null;
}

export interface EditCommand {
  script: () => void;
  /** Absent: the command does nothing while a text field has the focus. */
  field?: (element: HTMLElement) => void;
}

/** Runs `field` on the focused text field, or `script` when no text field has the focus. */
export function routeEditCommand(command: EditCommand, doc: Document = document): void {
  const field = focusedTextField(doc);
  if (field) command.field?.(field);
  else command.script();
}

/** The browser's own editing command ("undo" or "redo") in the field's document. */
export function browserEdit(name: 'undo' | 'redo'): (element: HTMLElement) => void {
  return (element) => {
    element.ownerDocument.execCommand(name);
  };
}
