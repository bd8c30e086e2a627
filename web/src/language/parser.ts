import type { LRParser } from '@lezer/lr';
import { parser } from './script.grammar';

/** The compiled markup parser; built once and never reconfigured in place. */
export const scriptParser: LRParser = parser;
