import './theme/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { chooseFetch, windowKindOf } from './entry';
import { PrefsStore } from './prefs/prefs';
import { ThemeController } from './theme/themeController';
import { FileService } from './window/fileService';
import { WindowService } from './window/windowService';
import { inDesktopShell } from './window/desktopShell';
import { confirm, confirmAction, notify } from './dialogs/dialogs';
import { messageDialog, setAppTheme } from './platform/services';
import { claimRecoveryScan } from './platform/commands';
import { createRecoveryStore } from './recovery/store';
import { confirmRecovery } from './recovery/scan';
import type { DesktopHooks } from './window/editorWindow';
import type { SeriesServices } from './series/seriesWindow';
import { chooseInferenceClient } from './project/inference';
import { fakeImageSrc, shellImageSrc } from './sourcePane/imageSrc';
import { FakePdfRasterizer } from './sourcePane/pageServices';
import { shellCameraServer, shellPageImages, shellPdfRasterizer } from './sourcePane/shellServices';

const windowKind = windowKindOf(window.location.search);

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const shell = inDesktopShell();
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

const files = new FileService();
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
mount(App, {
  target,
  props: {
    windowKind,
    services: {
      files,
      windows,
      confirm,
      confirmAction,
      notify,
      prefs,
      inference,
      imageSrc: shell ? shellImageSrc : fakeImageSrc,
      pdfRasterizer,
      ...(shell ? { cameraServer: shellCameraServer, pageImages: shellPageImages } : {}),
      recovery: createRecoveryStore(),
      confirmRecovery: confirmRecovery(messageDialog),
      ...(shell ? { claimRecoveryScan } : {}),
    },
    series,
    desktop,
    prefs,
    theme,
  },
});
