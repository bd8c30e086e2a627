import { getContext, setContext } from 'svelte';

/** Grows by one on every find request of the window; the Find panel focuses its field when it grows. */
export interface FindFocus {
  readonly nonce: number;
}

const FIND_FOCUS_CONTEXT = 'quibbet-find-focus';

export function provideFindFocus(focus: FindFocus): void {
  setContext(FIND_FOCUS_CONTEXT, focus);
}

/** The window's find-focus signal; without one the nonce stays 0. */
export function getFindFocus(): FindFocus {
  return getContext<FindFocus | undefined>(FIND_FOCUS_CONTEXT) ?? { nonce: 0 };
}
