// Types of the modules that the lezer() build plugin makes from .grammar files.
declare module '*.grammar' {
  import type { LRParser } from '@lezer/lr';
  export const parser: LRParser;
}

declare module '*.grammar.terms' {
  export const SfxOrigin: number;
}
