import { inShell } from '../platform/bridge';

/** True when the page runs inside the desktop shell (its injected interface object is present). */
export function inDesktopShell(): boolean {
  return inShell();
}
