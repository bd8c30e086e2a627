// The page-image address converter of a window: the address under which
// the web view loads a local page image.
import { pageImageInfo, pageImageUrl, reducedPageImageUrl, type PageImageInfo } from '../platform/services';

export type { PageImageInfo };

export interface ImageSrc {
  url(path: string): string;
  /**
   * Where the back end offers pages at the size the screen needs: the page's
   * upright size and version, or null when only the file itself can be shown.
   */
  info?(path: string): Promise<PageImageInfo | null>;
  /**
   * With `info`: the address of the page turned upright at 1/`reduce` of its
   * size (1, 2, 4 or 8), which changes with `version`.
   */
  reducedUrl?(path: string, reduce: number, version: string): string;
}

/** Outside the desktop shell: an address that loads nothing. */
export const fakeImageSrc: ImageSrc = { url: (path) => 'fake-image://' + path };

/** Inside the desktop shell: the page-image scheme, which admits files under the home folder. */
export const shellImageSrc: ImageSrc = { url: pageImageUrl, info: pageImageInfo, reducedUrl: reducedPageImageUrl };
