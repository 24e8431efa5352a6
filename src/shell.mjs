// The page's handles to the shell's global API object, taken once at start-up,
// and the desktop services that never fail toward their caller.

let api = null;
let appWindow = null;

export function connectShell() {
  api = window.__QUELMOR__;
  appWindow = api.window.getCurrentWindow();
}

// Resolves with the reply; rejects with the backend's plain error text.
export function invoke(cmd, args) {
  return api.core.invoke(cmd, args);
}

export function progressChannel(onmessage) {
  return new api.core.Channel(onmessage);
}

// The handler gets {event, payload}; resolves with a function that stops listening.
export function listen(name, handler) {
  return api.event.listen(name, handler);
}

// open, save, message and ask of the shell's dialog service.
export function fileDialogs() {
  return api.dialog;
}

export function currentWindow() {
  return appWindow;
}

export async function sendNotification(title, body) {
  try {
    const notification = api.notification;
    let permitted = await notification.isPermissionGranted();
    if (!permitted) permitted = (await notification.requestPermission()) === 'granted';
    if (permitted) await notification.sendNotification({ title, body });
  } catch (error) {
    console.error('Notification failed:', error);
  }
}

// status: "normal" (default), "error", or "none" to remove the indicator.
export function setDockProgress(percent, status = 'normal') {
  const value = status === 'none' ? { status: 'none' } : { status: status === 'error' ? 'error' : 'normal', progress: percent };
  try {
    appWindow.setProgressBar(value).catch((error) => console.error('Dock progress failed:', error));
  } catch (error) {
    console.error('Dock progress failed:', error);
  }
}
