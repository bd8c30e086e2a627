// Keeps a document window open until the question about unsaved work has
// been answered. Every close request (close box, Close Window, quitting) is
// taken over; the page destroys its window itself once it may close.
import { windows } from '../platform/services';

export interface CloseGuardPlatform {
  /** While a handler listens, the window does not close by itself. */
  onCloseRequested(handler: () => void): Promise<() => void>;
  destroy(): Promise<void>;
}

const desktopPlatform: CloseGuardPlatform = {
  onCloseRequested: (handler) => windows.onCloseRequested(handler),
  destroy: () => windows.destroy(),
};

export interface ClosingController {
  requestClose(): Promise<boolean>;
}

/** Installs the guard on the current window; answers the function that removes it. */
export async function installCloseGuard(
  controller: ClosingController,
  beforeClose?: () => Promise<void>,
  platform: CloseGuardPlatform = desktopPlatform,
): Promise<() => void> {
  // Set while a request is being decided, and for good once the window is
  // being destroyed: a second request meanwhile (a second click on the close
  // box, a quit) must not open a second question, whose answer would destroy
  // the window under the first one.
  let busy = false;

  const onCloseRequested = async () => {
    if (busy) return;
    busy = true;
    let destroying = false;
    try {
      if (!(await controller.requestClose())) return;
      if (beforeClose) {
        try {
          await beforeClose();
        } catch (error) {
          console.error('Failed to prepare the window for closing:', error);
        }
      }
      destroying = true;
      await platform.destroy();
    } catch (error) {
      destroying = false;
      console.error('Failed to close the window:', error);
    } finally {
      if (!destroying) busy = false;
    }
  };

  return platform.onCloseRequested(() => void onCloseRequested());
}
