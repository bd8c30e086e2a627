// The export format table, in the order of the Export menu.
import type { ScriptDocument } from '../document/scriptDocument';
import type { DocxLayout } from './layout';
import { buildViz } from './viz';
import { buildKodansha } from './kodansha';
import { buildYenPress } from './yenPress';
import { buildSevenSeas } from './sevenSeas';
import { buildOnePeace } from './onePeace';

export interface ExportFormat {
  /** The menu item id is "export-" + id. */
  id: string;
  /** Shown in the menu and in the failure message. */
  label: string;
  build: (doc: ScriptDocument) => DocxLayout;
}

export const EXPORT_FORMATS: readonly ExportFormat[] = [
  { id: 'viz', label: 'Viz', build: buildViz },
  { id: 'kodansha', label: 'Kodansha', build: buildKodansha },
  { id: 'yen-press', label: 'Yen Press', build: buildYenPress },
  { id: 'seven-seas', label: 'Seven Seas', build: buildSevenSeas },
  { id: 'one-peace', label: 'One Peace', build: buildOnePeace },
];

export function exportFormatById(id: string): ExportFormat | undefined {
  return EXPORT_FORMATS.find((format) => format.id === id);
}
