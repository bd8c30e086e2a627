// The source bridge: what the document window hands its source pane.
import { getContext, setContext } from 'svelte';
import type { ImageSrc } from './imageSrc';
import type { PageProject } from '../project/project';
import type { ProjectSession } from '../project/session';
import type { SourceViewModel, SourceViewState } from './viewModel';

export interface SourceBridge {
  readonly project: PageProject;
  readonly view: SourceViewState;
  readonly session: ProjectSession;
  readonly viewModel: SourceViewModel;
  readonly imageSrc: ImageSrc;
  generateScript(): Promise<void> | void;
  insertSelectedBox(): void;
  openImageFolder(): Promise<void> | void;
  openPdf(): Promise<void> | void;
  cameraImport(): Promise<void> | void;
}

const SOURCE_CONTEXT = 'quibbet-source';

export function setSourceBridge(bridge: SourceBridge): void {
  setContext(SOURCE_CONTEXT, bridge);
}

export function getSourceBridge(): SourceBridge {
  const bridge = getContext<SourceBridge | undefined>(SOURCE_CONTEXT);
  if (!bridge) throw new Error('getSourceBridge() must be used within a source provider');
  return bridge;
}
