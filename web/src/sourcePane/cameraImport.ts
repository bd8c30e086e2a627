// Camera Import: the phone capture server of a window, the photos it
// receives, its session token and the QR code of its address.
import { encode } from 'uqr';
import type { CameraEndpoint, CameraPhoto, CameraServer } from './pageServices';
import type { ProjectSession } from '../project/session';

export type CameraStatus = 'idle' | 'starting' | 'serving' | 'error';

export interface CameraImportState {
  status: CameraStatus;
  endpoint: CameraEndpoint | null;
  photos: CameraPhoto[];
  error: string | null;
}

export interface CameraImportDeps {
  server: CameraServer;
  project: Pick<ProjectSession, 'addPages'>;
  /** The page-images folder of the window's script. */
  pageImagesDir: () => string;
  /** Called when the first photo of a start arrives. */
  onFirstPage: () => void;
  token?: () => string;
}

export const TOKEN_ALPHABET = '23456789ABCDEFGHJKLMNPQRSTUVWXYZ';
export const TOKEN_LENGTH = 8;

/** 8 characters of the 32-character alphabet, each from one random byte (256 is a multiple of 32). */
export function newSessionToken(): string {
  const bytes = new Uint8Array(TOKEN_LENGTH);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => TOKEN_ALPHABET[b % 32]).join('');
}

const initialState = (): CameraImportState => ({ status: 'idle', endpoint: null, photos: [], error: null });

export const CAMERA_START_FAILED = "The capture server couldn't start.";

function failureText(e: unknown): string {
  if (e instanceof Error) return e.message || CAMERA_START_FAILED;
  if (typeof e === 'string') return e || CAMERA_START_FAILED;
  return CAMERA_START_FAILED;
}

export class CameraImport {
  private current: CameraImportState = initialState();
  private readonly listeners: ((state: CameraImportState) => void)[] = [];
  private generation = 0;

  constructor(private readonly deps: CameraImportDeps) {}

  get state(): CameraImportState {
    return this.current;
  }

  subscribe(listener: (state: CameraImportState) => void): () => void {
    this.listeners.push(listener);
    listener(this.current);
    return () => {
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  }

  private set(state: CameraImportState): void {
    this.current = state;
    for (const listener of [...this.listeners]) listener(state);
  }

  async start(): Promise<void> {
    if (this.current.status === 'starting' || this.current.status === 'serving') return;
    const generation = ++this.generation;
    this.set({ ...initialState(), status: 'starting' });
    const token = (this.deps.token ?? newSessionToken)();
    try {
      const endpoint = await this.deps.server.start({
        outDir: this.deps.pageImagesDir(),
        token,
        onPhoto: (photo) => this.photo(photo, generation),
      });
      if (generation !== this.generation) return;
      this.set({ ...this.current, status: 'serving', endpoint });
    } catch (e) {
      if (generation !== this.generation) return;
      this.set({ ...initialState(), status: 'error', error: failureText(e) });
    }
  }

  private photo(photo: CameraPhoto, generation: number): void {
    if (generation !== this.generation) return;
    const first = this.current.photos.length === 0;
    this.deps.project.addPages([photo.path]);
    this.set({ ...this.current, photos: [...this.current.photos, photo] });
    if (first) this.deps.onFirstPage();
  }

  async stop(): Promise<void> {
    this.generation++;
    this.set(initialState());
    await this.deps.server.stop();
  }
}

/** The QR code of a text as one SVG path: a unit rectangle per run of dark modules, border of 2 included. */
export function qrCodePath(text: string): { size: number; path: string } {
  const { size, data } = encode(text, { ecc: 'M', border: 2 });
  let path = '';
  data.forEach((row, y) => {
    for (let x = 0; x < row.length; ) {
      if (!row[x]) {
        x++;
        continue;
      }
      let n = 0;
      while (x + n < row.length && row[x + n]) n++;
      path += `M${x} ${y}h${n}v1h-${n}z`;
      x += n;
    }
  });
  return { size, path };
}
