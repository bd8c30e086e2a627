// Opening windows from the page and the back end's registry of which window
// holds which document.
import { documentFocus, documentHolder, documentRegister, type DocumentHolder } from '../platform/commands';
import { windows, type Position, type WindowCreateOptions } from '../platform/services';
import { encodePathComponent } from '../platform/pathText';
import { errorMessage } from '../dialogs/dialogs';
import { cascadePosition, nextDocumentWindowLabel, seriesWindowLabel } from './labels';

/** What the window service needs of the desktop; tests hand in fakes. */
export interface WindowPlatform {
  create(options: WindowCreateOptions): Promise<void>;
  exists(label: string): Promise<boolean>;
  focus(label: string): Promise<void>;
  scaleFactor(): Promise<number>;
  outerPosition(): Promise<Position>;
  documentRegister(path: string | null): Promise<unknown>;
  documentFocus(path: string): Promise<DocumentHolder>;
  documentHolder(path: string): Promise<DocumentHolder>;
  now(): number;
}

const desktopPlatform: WindowPlatform = {
  create: (options) => windows.create(options),
  exists: (label) => windows.exists(label),
  focus: (label) => windows.focus(label),
  scaleFactor: () => windows.scaleFactor(),
  outerPosition: () => windows.outerPosition(),
  documentRegister,
  documentFocus,
  documentHolder,
  now: () => Date.now(),
};

export type OpenNewRequest = { path: string } | { series: string } | Record<string, never>;

export class WindowService {
  constructor(private readonly platform: WindowPlatform = desktopPlatform) {}

  /**
   * Opens a document window (empty or for a path) or the series window of a
   * series file; a window that already holds the file or series is brought
   * to the front instead. Answers once the new window exists.
   */
  async openNew(request: OpenNewRequest = {}): Promise<void> {
    if ('series' in request && typeof request.series === 'string') {
      const label = seriesWindowLabel(request.series);
      if (await this.platform.exists(label)) {
        await this.platform.focus(label);
        return;
      }
      await this.create({
        label,
        url: 'index.html?series=' + encodePathComponent(request.series),
        title: 'Series Bible',
        width: 900,
        height: 768,
      });
      return;
    }
    const path = 'path' in request && typeof request.path === 'string' ? request.path : null;
    if (path !== null && (await this.platform.documentFocus(path)) !== 'none') return;
    await this.create({
      label: nextDocumentWindowLabel(() => this.platform.now()),
      url: path === null ? 'index.html' : 'index.html?path=' + encodePathComponent(path),
      title: 'Quibbet',
      width: 1024,
      height: 768,
    });
  }

  async registerDocument(path: string | null): Promise<void> {
    await this.platform.documentRegister(path);
  }

  /** "other" brings the window that holds the file to the front. */
  async focusDocument(path: string): Promise<DocumentHolder> {
    return this.platform.documentFocus(path);
  }

  async documentHolder(path: string): Promise<DocumentHolder> {
    return this.platform.documentHolder(path);
  }

  private async create(options: Omit<WindowCreateOptions, 'x' | 'y' | 'dragDropEnabled'>): Promise<void> {
    const request: WindowCreateOptions = { ...options, dragDropEnabled: false };
    const position = await this.cascaded();
    if (position) {
      request.x = position.x;
      request.y = position.y;
    }
    try {
      await this.platform.create(request);
    } catch (failure) {
      throw new Error(errorMessage(failure));
    }
  }

  /** Below and right of this window; null lets the desktop place it. */
  private async cascaded(): Promise<Position | null> {
    try {
      const [outer, scale] = await Promise.all([this.platform.outerPosition(), this.platform.scaleFactor()]);
      if (!Number.isFinite(scale) || scale <= 0) return null;
      return cascadePosition(outer, scale);
    } catch {
      return null;
    }
  }
}
