// Where a box or label is drawn while a gesture moves it: the gesture's
// place once it has moved, else its stored one.
import { normalizeRect } from './geometry';
import type { ProjectBox, Rect, SfxLabel } from '../project/project';
import type { SourceDrag } from './viewModel';

export function liveRect(box: ProjectBox, drag: SourceDrag | null): Rect {
  if (drag && (drag.kind === 'move' || drag.kind === 'resize') && drag.boxId === box.id && drag.moved) return normalizeRect(drag.rect);
  return box.rect;
}

export function livePoint(label: SfxLabel, drag: SourceDrag | null): { x: number; y: number } {
  if (drag && drag.kind === 'move-sfx' && drag.sfxId === label.id && drag.moved) return { x: drag.x, y: drag.y };
  return { x: label.x, y: label.y };
}
