import { ExternalTokenizer } from '@lezer/lr';
import { SfxOrigin } from './script.grammar.terms';

const LPAREN = 40;
const RPAREN = 41;

function stopsTransliteration(ch: number): boolean {
  // End of text, the line breaks and a second "(" end an unclosed run.
  return ch < 0 || ch === 10 || ch === 13 || ch === 0x2028 || ch === 0x2029 || ch === LPAREN;
}

/**
 * The parenthesised transliteration of a sound-effect line. An unclosed
 * "(" still makes a token up to the line end, so a half-typed line keeps
 * its shape while the translator works on it.
 */
export const sfxOriginTokenizer = new ExternalTokenizer((input, stack) => {
  if (input.next !== LPAREN || !stack.canShift(SfxOrigin)) return;
  let offset = 1;
  for (;;) {
    const ch = input.peek(offset);
    if (ch === RPAREN) {
      input.acceptToken(SfxOrigin, offset + 1);
      return;
    }
    if (stopsTransliteration(ch)) break;
    offset++;
  }
  if (offset > 1) input.acceptToken(SfxOrigin, offset);
});
