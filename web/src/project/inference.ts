// The window's one way to detection and OCR: the back end's inference
// commands, or the optional local inference service over HTTP. Replies are
// checked before anyone stores them: a box with a missing coordinate would
// make the sidecar unreadable, and a reading per box too few or too many
// would make the reading sweep ask again forever or drop texts.
import { inShell } from '../platform/bridge';
import {
  inferDetect,
  inferenceCommands,
  inferHealth,
  inferOcr,
  inferWarmup,
  type InvokeFn,
  type DetectRequest,
  type DetectResponse,
  type HealthReport,
  type OcrRequest,
  type OcrResponse,
  type Rect,
} from '../platform/commands';

export type { DetectResponse, HealthReport, Rect };

export interface InferenceOptions {
  threshold?: number;
  preprocess?: 'gray' | 'gray-fixed' | 'none';
  contrast?: number;
}

export interface InferenceClient {
  health(): Promise<HealthReport>;
  /** Loads the models; a client without it is never asked to warm up. */
  warmup?(): Promise<void>;
  detect(path: string, options?: InferenceOptions): Promise<DetectResponse>;
  /** One text per rectangle, in request order. */
  ocr(path: string, boxes: Rect[], options?: InferenceOptions): Promise<string[]>;
  /** What the user can do when the health check fails. */
  readonly remedy?: string;
}

export const INFERENCE_SERVICE = 'quibbet-infer';
export const INFERENCE_URL_KEY = 'quibbet.inferenceUrl';
export const DEFAULT_INFERENCE_URL = 'http://127.0.0.1:8807';

/** Only the options that are set, so the back end's defaults apply to the rest. */
function setOptions(options: InferenceOptions = {}): InferenceOptions {
  const out: InferenceOptions = {};
  if (options.threshold !== undefined) out.threshold = options.threshold;
  if (options.preprocess !== undefined) out.preprocess = options.preprocess;
  if (options.contrast !== undefined) out.contrast = options.contrast;
  return out;
}

// ------------------------------------------------------------------ reply checks

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function checkBoxes(value: unknown, key: 'panels' | 'texts'): string | null {
  if (!Array.isArray(value)) return `${key} is not a list`;
  for (let i = 0; i < value.length; i++) {
    const box: unknown = value[i];
    if (!isObject(box)) return `${key}[${i}] is not an object`;
    const rect = box.rect;
    if (!Array.isArray(rect) || rect.length !== 4 || !rect.every(isFiniteNumber)) return `${key}[${i}].rect is not four finite numbers`;
    if (!isFiniteNumber(box.score)) return `${key}[${i}].score is not a finite number`;
  }
  return null;
}

/** The detection reply, or an error naming what is wrong with it. */
export function checkDetectReply(reply: unknown): DetectResponse {
  let fault: string | null = null;
  if (!isObject(reply)) fault = 'it is not an object';
  else if (!isFiniteNumber(reply.width) || reply.width < 0) fault = 'width is not a size';
  else if (!isFiniteNumber(reply.height) || reply.height < 0) fault = 'height is not a size';
  else fault = checkBoxes(reply.panels, 'panels') ?? checkBoxes(reply.texts, 'texts');
  if (fault !== null) throw new Error('malformed detection reply: ' + fault);
  return reply as unknown as DetectResponse;
}

/** The texts of an OCR reply, exactly one per box, or an error naming the counts. */
export function checkOcrReply(reply: unknown, boxCount: number): string[] {
  const texts = isObject(reply) ? reply.texts : undefined;
  if (!Array.isArray(texts) || !texts.every((t) => typeof t === 'string')) {
    throw new Error('malformed OCR reply: texts is not a list of texts');
  }
  if (texts.length !== boxCount) {
    throw new Error(`malformed OCR reply: ${texts.length} ${texts.length === 1 ? 'text' : 'texts'} for ${boxCount} ${boxCount === 1 ? 'box' : 'boxes'}`);
  }
  return texts;
}

function jsonText(value: unknown): string {
  return String(JSON.stringify(value));
}

/** A rejection as an error: errors as they are, texts as messages, anything else as its JSON text. */
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  return new Error(jsonText(reason));
}

// ------------------------------------------------------------------ commands

/** The back end's four inference commands (the platform's typed calls). */
export interface InferenceCommands {
  inferHealth(): Promise<HealthReport>;
  inferWarmup(): Promise<unknown>;
  inferDetect(req: DetectRequest): Promise<DetectResponse>;
  inferOcr(req: OcrRequest): Promise<OcrResponse>;
}

const platformCommands: InferenceCommands = { inferHealth, inferWarmup, inferDetect, inferOcr };

export class CommandInferenceClient implements InferenceClient {
  readonly remedy =
    'Detection/OCR models are missing or failed to load. In a development build, copy the model project’s exported ONNX files ' +
    'and its manifest.json into the back end’s resources/models/ folder; with an installed Quibbet, reinstall it.';
  private readonly commands: InferenceCommands;

  /** `invokeFn` answers the commands in place of the back end (the bridge's call by default). */
  constructor(options: { invokeFn?: InvokeFn; commands?: InferenceCommands } = {}) {
    this.commands = options.commands ?? (options.invokeFn ? inferenceCommands(options.invokeFn) : platformCommands);
  }

  private async call<T>(run: () => Promise<T>): Promise<T> {
    try {
      return await run();
    } catch (e) {
      throw asError(e);
    }
  }

  async health(): Promise<HealthReport> {
    const report = await this.call(() => this.commands.inferHealth());
    const service = isObject(report) ? report.service : undefined;
    if (service !== INFERENCE_SERVICE) throw new Error('unexpected inference backend: ' + jsonText(service));
    return report;
  }

  async warmup(): Promise<void> {
    await this.call(() => this.commands.inferWarmup());
  }

  async detect(path: string, options?: InferenceOptions): Promise<DetectResponse> {
    return checkDetectReply(await this.call(() => this.commands.inferDetect({ path, ...setOptions(options) })));
  }

  async ocr(path: string, boxes: Rect[], options?: InferenceOptions): Promise<string[]> {
    return checkOcrReply(await this.call(() => this.commands.inferOcr({ path, boxes, ...setOptions(options) })), boxes.length);
  }
}

// ------------------------------------------------------------------ HTTP

export interface FetchInit {
  method: string;
  headers?: Record<string, string>;
  body?: string;
}

export interface FetchReply {
  ok: boolean;
  status: number;
  json(): Promise<unknown>;
}

export type FetchFn = (url: string, init: FetchInit) => Promise<FetchReply>;

export class HttpInferenceClient implements InferenceClient {
  readonly remedy =
    'Detection/OCR need the local inference service. Start it from its development checkout (quibbet-infer) ' +
    'with "python -m quibbet_infer serve --port 8807", then try again.';
  readonly baseUrl: string;
  private readonly fetchFn: FetchFn;

  constructor(options: { baseUrl?: string; fetchFn: FetchFn }) {
    this.baseUrl = (options.baseUrl ?? DEFAULT_INFERENCE_URL).replace(/\/$/, '');
    this.fetchFn = options.fetchFn;
  }

  private async request(path: string, method: 'GET' | 'POST', body?: unknown): Promise<unknown> {
    const init: FetchInit =
      body === undefined ? { method } : { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const reply = await this.fetchFn(this.baseUrl + path, init);
    if (!reply.ok) {
      let detail: unknown;
      try {
        const parsed = await reply.json();
        detail = isObject(parsed) ? parsed.detail : undefined;
      } catch {
        detail = undefined;
      }
      if (detail !== undefined) throw new Error(typeof detail === 'string' ? detail : jsonText(detail));
      throw new Error(`${path} failed: HTTP ${reply.status}`);
    }
    return reply.json();
  }

  async health(): Promise<HealthReport> {
    const report = await this.request('/api/health', 'GET');
    const service = isObject(report) ? report.service : undefined;
    if (service !== INFERENCE_SERVICE) throw new Error(`unexpected service on ${this.baseUrl}: ${jsonText(service)}`);
    return report as unknown as HealthReport;
  }

  async warmup(): Promise<void> {
    await this.request('/api/warmup', 'POST');
  }

  async detect(path: string, options?: InferenceOptions): Promise<DetectResponse> {
    return checkDetectReply(await this.request('/api/detect', 'POST', { path, ...setOptions(options) }));
  }

  async ocr(path: string, boxes: Rect[], options?: InferenceOptions): Promise<string[]> {
    return checkOcrReply(await this.request('/api/ocr', 'POST', { path, boxes, ...setOptions(options) }), boxes.length);
  }
}

/** The client of a window without inference: every call rejects. */
export const noInferenceClient: InferenceClient = {
  health: () => Promise.reject(new Error('no inference service configured')),
  warmup: () => Promise.reject(new Error('no inference service configured')),
  detect: () => Promise.reject(new Error('no inference service configured')),
  ocr: () => Promise.reject(new Error('no inference service configured')),
};

export interface InferenceChoice {
  /** Reads the browser-storage key; a failure counts as no value. */
  readSetting?: () => string | null;
  inDesktopShell?: boolean;
  /** What sends the HTTP client's requests: the desktop's HTTP client inside the shell, the browser's fetch outside it. */
  fetchFn: FetchFn;
  commands?: InferenceCommands;
}

function storedInferenceUrl(): string | null {
  return globalThis.localStorage?.getItem(INFERENCE_URL_KEY) ?? null;
}

/** The window's client: the HTTP service when the setting names one, else the commands inside the shell. */
export function chooseInferenceClient(choice: InferenceChoice): InferenceClient {
  let setting: string | null;
  try {
    setting = (choice.readSetting ?? storedInferenceUrl)();
  } catch {
    setting = null;
  }
  const value = (setting ?? '').trim();
  const desktop = choice.inDesktopShell ?? inShell();
  const fetchFn = choice.fetchFn;
  if (value === 'http') return new HttpInferenceClient({ fetchFn });
  if (value !== '') return new HttpInferenceClient({ baseUrl: value, fetchFn });
  if (desktop) return new CommandInferenceClient({ commands: choice.commands });
  return new HttpInferenceClient({ fetchFn });
}
