// The page-image address converter of a window: the address under which
// the web view loads a local page image.
import { pageImageUrl } from '../platform/services';

export interface ImageSrc {
  url(path: string): string;
}

/** Outside the desktop shell: an address that loads nothing. */
export const fakeImageSrc: ImageSrc = { url: (path) => 'fake-image://' + path };

/** Inside the desktop shell: the page-image scheme, which admits files under the home folder. */
export const shellImageSrc: ImageSrc = { url: pageImageUrl };
