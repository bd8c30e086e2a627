// The generated volume the benchmarks measure: the same script on every run.

/** A deterministic pseudo-random source, so every run measures the same script. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

const WORDS = (
  'the a you we never door light night wait what there here look run hold back ' +
  'everyone station train rain quiet sorry really maybe promise tomorrow sword letter'
).split(' ');
const ORIGINS = ['Mika', 'Osric', 'Pell', 'Nell', 'Big Guy', 'Narration', 'Sign', 'Vega'];
const STYLES = ['Whisper', 'Loud', 'Thought', 'Radio'];

/** What each script page holds: per panel, how many text and SFX lines. */
export interface VolumePage {
  spread: boolean;
  panels: { texts: number; sfx: number }[];
}

/** A volume of `pages` pages: panels of text, sound-effect, note and source lines. */
export function buildScript(pages: number): string {
  return buildVolume(pages).script;
}

/** The script of `buildScript` with the shape of its pages. */
export function buildVolume(pages: number): { script: string; pages: VolumePage[] } {
  const rnd = random(7);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(rnd() * list.length)];
  const sentence = (min: number, max: number): string => {
    const n = min + Math.floor(rnd() * (max - min + 1));
    const words: string[] = [];
    for (let i = 0; i < n; i++) {
      let w = pick(WORDS);
      const r = rnd();
      if (r < 0.05) w = `*${w}*`;
      else if (r < 0.08) w = `_${w}_`;
      words.push(w);
    }
    const s = words.join(' ');
    return s[0].toUpperCase() + s.slice(1) + pick(['.', '?', '!', '...', '?!']);
  };
  const out: string[] = [];
  const shapes: VolumePage[] = [];
  let page = 1;
  while (page <= pages) {
    const spread = rnd() < 0.03;
    out.push(spread ? `## Pages ${page}-${page + 1}` : `# Page ${page}`);
    const panels = 4 + Math.floor(rnd() * 3);
    const shape: VolumePage = { spread, panels: [] };
    shapes.push(shape);
    for (let p = 1; p <= panels; p++) {
      out.push(`\t- ${page}.${p}`);
      const counts = { texts: 0, sfx: 0 };
      shape.panels.push(counts);
      const lines = 3 + Math.floor(rnd() * 3);
      for (let l = 0; l < lines; l++) {
        const r = rnd();
        if (r < 0.55) {
          const origin = rnd() < 0.3 ? '' : pick(ORIGINS);
          const style = rnd() < 0.15 ? `/${pick(STYLES)}` : '';
          out.push(`\t\t${origin}${style}: ${sentence(8, 21)}`);
          counts.texts++;
          if (rnd() < 0.4) out.push(`\t\t@ ${'これは原文のテキストです'.slice(0, 4 + Math.floor(rnd() * 8))}`);
        } else if (r < 0.75) {
          out.push(`\t\t* ${pick(['BANG', 'CREAK', 'THUD', 'WHOOSH'])} (${pick(['bakan', 'kishi', 'don', 'hyuu'])})`);
          counts.sfx++;
        } else if (r < 0.85) {
          out.push(`\t\t! ${sentence(4, 12)}`);
        } else {
          out.push(`\t\t${pick(ORIGINS)}: "${sentence(2, 10)}" /= ${pick(WORDS)} =/ it's fine.`);
          counts.texts++;
        }
      }
    }
    page += spread ? 2 : 1;
  }
  return { script: out.join('\n') + '\n', pages: shapes };
}
