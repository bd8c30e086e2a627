import './theme/theme.css';
import { chooseFetch, windowKindOf } from './entry';
import { PrefsStore } from './prefs/prefs';
import { ThemeController } from './theme/themeController';
import { desktopPlatform, FileService, readingAhead } from './window/fileService';
import { WindowService } from './window/windowService';
import { inDesktopShell } from './window/desktopShell';
import { confirm, confirmAction, notify, warn } from './dialogs/dialogs';
import { messageDialog, setAppTheme } from './platform/services';
import { claimRecoveryScan } from './platform/commands';
import { createRecoveryStore } from './recovery/store';
import { confirmRecovery } from './recovery/scan';
import type { DesktopHooks, EditorWindowOptions } from './window/editorWindow';
import type { SeriesServices } from './series/seriesWindow';
import { chooseInferenceClient } from './project/inference';
import { afterNextFrame } from './window/afterFrame';
import { fakeImageSrc, shellImageSrc } from './sourcePane/imageSrc';
import { FakePdfRasterizer } from './sourcePane/pageServices';
import { shellCameraServer, shellPageImages, shellPdfRasterizer } from './sourcePane/shellServices';

const windowKind = windowKindOf(window.location.search);
const shell = inDesktopShell();
// A window opened on a script starts reading it now, while the rest of its code loads.
const initialPath = windowKind.kind === 'document' ? windowKind.initialPath : null;
const files = new FileService(shell && initialPath ? readingAhead(desktopPlatform, initialPath) : desktopPlatform);

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const prefs = new PrefsStore(localStorageOrNull());
const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
const startViewTransition = typeof document.startViewTransition === 'function'
  ? (update: () => void) => document.startViewTransition(update)
  : undefined;

const theme = new ThemeController(
  document.documentElement,
  prefs,
  () => darkScheme.matches,
  () => reducedMotion.matches,
  startViewTransition,
  shell ? setAppTheme : undefined,
);
theme.watchOtherWindows(window);
theme.watchSystem(darkScheme);

// Loaded on demand so that each stays a module of its own in the build.
const desktop: DesktopHooks | undefined = shell
  ? {
      loadMenus: () => import('./menus/menuListener'),
      loadCloseGuard: () => import('./document/closeGuard'),
    }
  : undefined;

const windows = new WindowService();
const inference = chooseInferenceClient({ inDesktopShell: shell, fetchFn: chooseFetch(shell) });
const pdfRasterizer = shell ? shellPdfRasterizer : new FakePdfRasterizer();
const series: SeriesServices = {
  files,
  windows,
  notify,
  inference,
  rasterizer: pdfRasterizer,
  installMenuListener: shell ? () => import('./menus/menuListener').then((m) => m.installFieldMenuListener()) : undefined,
};

const target = document.getElementById('app');
if (!target) throw new Error('index.html has no #app element');

const services: EditorWindowOptions = {
  files,
  windows,
  confirm,
  confirmAction,
  notify,
  warn,
  prefs,
  inference,
  imageSrc: shell ? shellImageSrc : fakeImageSrc,
  pdfRasterizer,
  ...(shell ? { cameraServer: shellCameraServer, pageImages: shellPageImages } : {}),
  recovery: createRecoveryStore(),
  confirmRecovery: confirmRecovery(messageDialog),
  ...(shell ? { claimRecoveryScan } : {}),
};

// Exactly one root component, whose code (and the framework's) is loaded
// only now, beside the page's own start above.
async function mountWindow(app: Element): Promise<void> {
  switch (windowKind.kind) {
    case 'document': {
      const [{ mount }, { default: EditorWindow }] = await Promise.all([import('svelte'), import('./window/EditorWindow.svelte')]);
      // The sidebar's panels wait for the window's first frame, which then needs less.
      const props = { ...services, initialPath: windowKind.initialPath, desktop, panelsAfter: () => afterNextFrame() };
      mount(EditorWindow, { target: app, props });
      break;
    }
    case 'settings': {
      const [{ mount }, { default: SettingsWindow }] = await Promise.all([import('svelte'), import('./settings/SettingsWindow.svelte')]);
      mount(SettingsWindow, { target: app, props: { prefs, theme } });
      break;
    }
    case 'series': {
      const [{ mount }, { default: SeriesWindow }] = await Promise.all([import('svelte'), import('./series/SeriesWindow.svelte')]);
      mount(SeriesWindow, { target: app, props: { ...series, seriesFilePath: windowKind.seriesFilePath } });
      break;
    }
  }
}

mountWindow(target).catch((error: unknown) => console.error('Failed to load the window:', error));
