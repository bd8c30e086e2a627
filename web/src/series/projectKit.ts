// The page project as the batch uses it: the project session for detection
// and readings, the sidecar's reader and writer, and the pairing of boxes with
// script lines; the shape the batch asks for, and the page project's own.
import type { Tree } from '@lezer/common';
import { insertSourceAnnotations, pairBoxesWithLines, sourceAnnotations } from '../project/correspondence';
import {
  absolutizeImages,
  pageImagesDirFor,
  parseProject,
  projectPathFor,
  relativizeImages,
  serializeProject,
  type PageProject,
} from '../project/project';
import type { DetectResponse, Rect } from '../platform/commands';
import { ProjectSession } from '../project/session';

/** The parts of a page project the batch reads. */
export interface BatchBox {
  id: string;
  rect: Rect;
  ocrText?: string;
}

export interface BatchPage {
  id: string;
  image: string;
  texts: BatchBox[];
}

export interface BatchProject {
  pages: BatchPage[];
}

export interface Annotation {
  at: number;
  source: string;
}

export interface AnnotationCounts {
  annotations: Annotation[];
  alreadyAnnotated: number;
  unread: number;
  stale: number;
}

/** A project in memory, as the page project's session keeps one. */
export interface BatchProjectSession {
  readonly project: BatchProject;
  adopt(project: BatchProject): void;
  loadFolder(paths: string[]): number;
  applyDetection(pageId: string, detection: DetectResponse, options: { threshold: number; checkpoint: string }): void;
  setOcrText(pageId: string, boxId: string, text: string, rect: Rect): void;
}

/** The page project's records and correspondence, as the batch uses them. */
export interface BatchProjectKit {
  newSession(): BatchProjectSession;
  parseProject(text: string): BatchProject;
  absolutizeImages(project: BatchProject, folder: string): BatchProject;
  relativizeImages(project: BatchProject, folder: string): BatchProject;
  serializeProject(project: BatchProject): string;
  projectPathFor(script: string): string;
  pageImagesDirFor(script: string): string;
  annotations(tree: Tree, project: BatchProject): AnnotationCounts;
  insertSourceAnnotations(text: string, annotations: Annotation[]): string | null;
}

export const defaultProjectKit: BatchProjectKit = {
  newSession: () => new ProjectSession(),
  parseProject,
  absolutizeImages: (project: PageProject, folder: string) => absolutizeImages(project, folder),
  relativizeImages: (project: PageProject, folder: string) => relativizeImages(project, folder),
  serializeProject: (project: PageProject) => serializeProject(project),
  projectPathFor,
  pageImagesDirFor,
  annotations: (tree: Tree, project: PageProject) => sourceAnnotations(pairBoxesWithLines(tree, project), project),
  insertSourceAnnotations,
};
