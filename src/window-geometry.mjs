// The main window's size and position, saved whenever they change so that the
// backend restores them at the next start. The shell reports physical pixels; the
// backend keeps logical units.
import { currentWindow, invoke, shellApi } from './shell.mjs';

const SETTLE_MS = 500;

export async function saveWindowState(appWindow = currentWindow()) {
  try {
    const [size, position, scale] = await Promise.all([
      appWindow.innerSize(),
      appWindow.outerPosition(),
      appWindow.scaleFactor(),
    ]);
    const logical = (value) => Math.round(value / scale);
    await invoke('save_window_state', {
      width: logical(size.width),
      height: logical(size.height),
      x: logical(position.x),
      y: logical(position.y),
    });
  } catch (error) {
    console.error('Saving the window state failed:', error);
  }
}

// A drag fires a stream of events; each kind saves once it has settled. The two
// timers are independent, so a drag that moves and resizes saves twice.
function settled(appWindow) {
  let timer = null;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(() => saveWindowState(appWindow), SETTLE_MS);
  };
}

export async function initWindowStateTracking(api = shellApi()) {
  const appWindow = api?.window?.getCurrentWindow?.();
  if (!appWindow) {
    console.warn('Window interface unavailable: the window geometry is not saved.');
    return;
  }
  try {
    await Promise.all([appWindow.onResized(settled(appWindow)), appWindow.onMoved(settled(appWindow))]);
  } catch (error) {
    console.error('Window geometry tracking failed:', error);
  }
}
