// The page-import services inside the desktop shell, over the platform's
// commands and events.
import { cameraStart, cameraStop, copyPageImages, onCameraPhoto, rasterizePdf } from '../platform/commands';
import { paths } from '../platform/services';
import { desktopCameraServer, desktopPageImages, desktopPdfRasterizer, type PageCommands } from './pageServices';

const join = (folder: string, name: string): string => folder.replace(/[\\/]+$/, '') + '/' + name;

const shellCommands: PageCommands = {
  rasterizePdf,
  copyPageImages,
  cameraStart,
  cameraStop,
  onCameraPhoto,
  // The desktop keeps the program's local data in its data folder.
  legacyRoots: async () => [join(await paths.appCacheDir(), 'pdf-pages'), join(await paths.appDataDir(), 'camera-imports')],
};

export const shellPdfRasterizer = desktopPdfRasterizer(shellCommands);
export const shellPageImages = desktopPageImages(shellCommands);
export const shellCameraServer = desktopCameraServer(shellCommands);
