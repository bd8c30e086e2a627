// The page images the source pane shows, at the size the stage needs. A
// scan is many times larger than the stage, so where the back end offers it
// the pane shows a reduced copy (decoding a whole 24-megapixel page for a
// stage of a few hundred pixels is most of a page turn and of the web
// view's memory). Images are decoded ahead (the pages next to the shown
// one) and only a few are kept, so memory stays flat however many pages
// are turned. Boxes keep the page's own pixels: the image is only drawn
// scaled.
import type { ImageSrc, PageImageInfo } from './imageSrc';

/**
 * Marks an image element, before its address is set, as showing the back end's upright copy: the class
 * `upright` (whose style draws it unturned: `image-orientation: none`) and a CORS request, since the web view
 * honours that style only for an image fetched with CORS (the page-image scheme admits the app's pages);
 * any other image it turns by its EXIF whatever the style says.
 */
export function markUpright(img: HTMLImageElement): void {
  img.crossOrigin = 'anonymous';
  img.className = 'upright';
}

/** A small picture of a page, as the pane shows it. */
export interface PagePreview {
  url: string;
  /** As PageImage's: the back end's copy, drawn as it is. */
  upright: boolean;
}

/**
 * The back end's upright copy of the page at the largest reduction whose sides still have `side` pixels each;
 * the file itself where the back end offers no copies or cannot read the page.
 */
export async function pagePreview(src: ImageSrc, path: string, side: number): Promise<PagePreview> {
  const info = src.info && src.reducedUrl ? await src.info(path).catch(() => null) : null;
  if (!info || !(info.width > 0 && info.height > 0)) return { url: src.url(path), upright: false };
  return { url: src.reducedUrl!(path, displayReduction(info.width, info.height, side, side), info.version), upright: true };
}

/** Decoded page images kept: the shown page, its neighbours, the loupe's and a few just left. */
export const KEPT_IMAGES = 8;

/** The reductions the back end offers, largest first. */
const REDUCTIONS = [8, 4, 2];

/** Where an image is to be shown: the area it is fitted into (CSS pixels) and device pixels per CSS pixel. */
export interface Need {
  width: number;
  height: number;
  scale: number;
}

/** An image ready to be shown for a page. */
export interface PageImage {
  path: string;
  url: string;
  /** The page's own upright size; 0 when only the file itself is shown (its natural size is the page's then). */
  width: number;
  height: number;
  /**
   * The back end's copy, upright already: drawn as it is, never turned again by an EXIF orientation the web
   * view reads its own way (of two orientations in a file it may take another). False for the file itself.
   */
  upright: boolean;
  /**
   * The image element that decoded it, to be shown itself: another element
   * with the same address would load and decode it again.
   */
  element?: HTMLImageElement;
}

/**
 * The largest reduction of a width x height page that still has at least
 * needWidth x needHeight pixels, or 1 (the page at its own size) when none has.
 */
export function displayReduction(width: number, height: number, needWidth: number, needHeight: number): number {
  return REDUCTIONS.find((r) => Math.ceil(width / r) >= needWidth && Math.ceil(height / r) >= needHeight) ?? 1;
}

/** The device pixels a width x height page takes when fitted into the area. */
export function fittedPixels(width: number, height: number, need: Need): { width: number; height: number } {
  const shown = Math.min(need.width / width, need.height / height) * need.scale;
  // Rounding slack, so a stage of exactly half a page asks for half of it.
  const up = (v: number): number => Math.ceil(v - 1e-6);
  return { width: up(width * shown), height: up(height * shown) };
}

interface Entry {
  /**
   * Null once the copy at this address has failed: its element is let go,
   * and the file itself is shown in its place while the address is among
   * those kept. Asked after that, the copy is asked of the back end again
   * (which answers at once while the file stays as it was, and makes it
   * where the failure has passed, memory that ran short say).
   */
  img: HTMLImageElement | null;
  decoded: Promise<void>;
  done: boolean;
}

export class PageViews {
  /** The last answer of `info` for each path asked. */
  private readonly infos = new Map<string, PageImageInfo | null>();
  /** Decoded images by address, least recently used first. */
  private readonly images = new Map<string, Entry>();

  constructor(
    private readonly src: ImageSrc,
    private readonly keep = KEPT_IMAGES,
    private readonly makeImage: () => HTMLImageElement = () => new Image(),
  ) {}

  /** Without the back end's reduced copies, the file itself: shown at once, as it loads. */
  get direct(): boolean {
    return !this.src.info || !this.src.reducedUrl;
  }

  private image(path: string, info: PageImageInfo | null, need: Need): PageImage {
    const copy = info && !this.direct && info.width > 0 && info.height > 0;
    if (!copy) return { path, url: this.src.url(path), width: info?.width ?? 0, height: info?.height ?? 0, upright: false };
    const fitted = fittedPixels(info.width, info.height, need);
    const reduce = displayReduction(info.width, info.height, fitted.width, fitted.height);
    // At every size, the page as the back end turns it, under an address
    // that changes with the file: the page itself too (reduction 1).
    return { path, url: this.src.reducedUrl!(path, reduce, info.version), width: info.width, height: info.height, upright: true };
  }

  /**
   * The page's image when it can be shown at once (already decoded, or the
   * file itself where its copy failed), else null.
   */
  ready(path: string, need: Need): PageImage | null {
    if (this.direct) return this.image(path, null, need);
    if (!this.infos.has(path)) return null;
    const image = this.image(path, this.infos.get(path)!, need);
    const entry = this.images.get(image.url);
    if (!entry?.done) return null;
    this.touch(image.url, entry);
    if (!entry.img) return this.image(path, null, need);
    return { ...image, element: entry.img };
  }

  /**
   * The page's image once it is decoded. The page's version is asked anew,
   * so a page file changed since it was last shown gives a new image.
   */
  async load(path: string, need: Need): Promise<PageImage> {
    if (this.direct) return this.image(path, null, need);
    const asked = this.info(path);
    let info: PageImageInfo | null;
    if (this.infos.has(path)) {
      // A page seen before starts loading at once, as it was; the answer
      // asked meanwhile tells whether the file has changed since.
      const known = this.infos.get(path)!;
      const early = this.decode(this.image(path, known, need));
      info = await asked;
      if (info?.version === known?.version) await early;
    } else {
      info = await asked;
    }
    const image = this.image(path, info, need);
    const entry = await this.decode(image);
    // A copy the back end could not make: the file itself, as it always was.
    if (!entry.img) return this.image(path, null, need);
    return { ...image, element: entry.img };
  }

  /** Decodes the pages' images ahead, those already known as they were. */
  prefetch(paths: string[], need: Need): void {
    if (this.direct) return;
    for (const path of paths) {
      const known = this.infos.has(path) ? Promise.resolve(this.infos.get(path)!) : this.info(path);
      void known.then((info) => this.decode(this.image(path, info, need)));
    }
  }

  /** An element the pane no longer shows: its pixels go unless it is still kept. */
  hidden(img: HTMLImageElement): void {
    for (const entry of this.images.values()) if (entry.img === img) return;
    img.removeAttribute('src');
  }

  private async info(path: string): Promise<PageImageInfo | null> {
    let info: PageImageInfo | null = null;
    try {
      info = (await this.src.info!(path)) ?? null;
    } catch {
      // Not answered: the file itself is shown.
    }
    this.infos.set(path, info);
    return info;
  }

  private touch(url: string, entry: Entry): void {
    this.images.delete(url);
    this.images.set(url, entry);
  }

  private async decode({ url, upright }: PageImage): Promise<Entry> {
    const known = this.images.get(url);
    if (known) {
      this.touch(url, known);
      await known.decoded;
      return known;
    }
    const img = this.makeImage();
    img.decoding = 'async';
    if (upright) markUpright(img);
    img.src = url;
    const decoded = typeof img.decode === 'function' ? img.decode().catch(() => {}) : Promise.resolve();
    const entry: Entry = {
      img,
      done: false,
      decoded: decoded.then(() => {
        // A copy that did not decode is never shown: the file itself is.
        // The file itself has nothing to fall back to and is shown all the
        // same, broken as it is.
        if (upright && !(img.naturalWidth > 0)) {
          img.removeAttribute('src');
          entry.img = null;
        }
        entry.done = true;
      }),
    };
    this.images.set(url, entry);
    for (const [oldest, old] of this.images) {
      if (this.images.size <= this.keep) break;
      this.images.delete(oldest);
      // Let go of the decoded pixels now, not whenever the element is
      // collected; one still on screen goes with its page.
      if (old.img && !old.img.isConnected) old.img.removeAttribute('src');
    }
    await entry.decoded;
    return entry;
  }
}
