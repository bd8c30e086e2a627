// The source pane's project model as the batch uses it: the project session
// for detection and readings, the sidecar's reader and writer, and the
// pairing of boxes with script lines.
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
import { ProjectSession } from '../project/session';
import type { BatchProjectKit } from './batch';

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
