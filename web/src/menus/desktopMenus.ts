// The menu listener and edit routing of a document window, loaded on demand
// so that they stay a module of their own in the build.
export { installMenuListener } from './menuListener';
export { routeEditCommand } from './editRouting';
