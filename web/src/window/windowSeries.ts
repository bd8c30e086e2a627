// A document window's way to a series file when none lies above its script:
// the user picks the series folder, which becomes a series when it holds no
// series file yet.
import { fileNameOf } from '../document/paths';
import { newSeriesFile, serializeSeriesFile, seriesFilePathIn } from '../bible/seriesFile';

export interface SeriesFolderFiles {
  pickDirectory(options: { title?: string; defaultPath?: string }): Promise<string | null>;
  exists(path: string): Promise<boolean>;
  writeFile(path: string, text: string): Promise<void>;
}

export const SERIES_FOLDER_TITLE =
  'Choose the folder that holds this series’ volumes — a series file will be created there if none exists.';

/** The series file of the folder the user picks, created when missing; null when the dialog was dismissed. */
export async function openSeriesFolder(files: SeriesFolderFiles, startFolder: string | null): Promise<string | null> {
  const folder = await files.pickDirectory(
    startFolder === null ? { title: SERIES_FOLDER_TITLE } : { title: SERIES_FOLDER_TITLE, defaultPath: startFolder },
  );
  if (folder === null) return null;
  const file = seriesFilePathIn(folder);
  if (!(await files.exists(file))) await files.writeFile(file, serializeSeriesFile(newSeriesFile(fileNameOf(folder))));
  return file;
}
