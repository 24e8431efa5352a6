// The update check: the shell's update service finds a newer release, the user
// agrees, the backend's operation registry is reserved (no disk operation can start
// until the restart), the service downloads, verifies and installs, and the backend
// restarts the application. The reservation is released on every path but a
// successful restart, which never replies.
import { fileDialogs, invoke, shellApi } from './shell.mjs';

const APP_TITLE = 'Quelmor to USB';
const DIALOG_TITLE = 'Quelmor to USB – Updates';

// A check speaks the language the page had when it started.
const TEXTS = {
  de: {
    available: (update) => `Version ${update.version} ist verfügbar (installiert: ${update.currentVersion}).`,
    question: 'Jetzt herunterladen und installieren?',
    upToDate: 'Diese Version ist aktuell.',
    installed: 'Das Update wurde installiert. Die App wird jetzt neu gestartet.',
    failed: 'Die Update-Prüfung ist fehlgeschlagen: ',
    install: 'Installieren',
    later: 'Später',
  },
  en: {
    available: (update) => `Version ${update.version} is available (installed: ${update.currentVersion}).`,
    question: 'Download and install now?',
    upToDate: 'This version is up to date.',
    installed: 'The update was installed. The app will now restart.',
    failed: 'The update check failed: ',
    install: 'Install',
    later: 'Later',
  },
};

const pageLanguage = () => (window.i18n.currentLang === 'de' ? 'de' : 'en');

const errorText = (error) => (error instanceof Error ? error.message : String(error));

let updateCheckInProgress = false;

export async function showUpdateMessage(message, title) {
  try {
    await fileDialogs().message(message, { title, kind: 'info' });
  } catch (error) {
    console.error('Update dialog failed:', error);
    window.alert(message);
  }
}

export async function askToInstallUpdate(message, title, lang = pageLanguage()) {
  const texts = TEXTS[lang];
  try {
    return (await fileDialogs().ask(message, { title, kind: 'info', okLabel: texts.install, cancelLabel: texts.later })) === true;
  } catch (error) {
    console.error('Update dialog failed:', error);
    return window.confirm(message);
  }
}

function question(update, texts) {
  const notes = update.body ? `\n\n${update.body}` : '';
  return `${texts.available(update)}${notes}\n\n${texts.question}`;
}

// The document title shows the download's share once its length is known.
function downloadProgress() {
  let total = 0;
  let received = 0;
  return ({ event, data }) => {
    if (event === 'Started') {
      total = Number(data?.contentLength) || 0;
    } else if (event === 'Progress') {
      received += Number(data?.chunkLength) || 0;
      if (total > 0) document.title = `${APP_TITLE} – ${Math.round((received / total) * 100)}%`;
    }
  };
}

export async function checkForUpdates({ interactive = false } = {}) {
  if (updateCheckInProgress) return;
  updateCheckInProgress = true;
  const lang = pageLanguage();
  const texts = TEXTS[lang];
  let installRequested = false;
  let reserved = false;
  try {
    const update = await shellApi().updater.check();
    if (!update) {
      if (interactive) await showUpdateMessage(texts.upToDate, DIALOG_TITLE);
      return;
    }
    if (!(await askToInstallUpdate(question(update, texts), DIALOG_TITLE, lang))) return;
    installRequested = true;
    await invoke('reserve_update');
    reserved = true;
    await update.downloadAndInstall(downloadProgress());
    document.title = APP_TITLE;
    await showUpdateMessage(texts.installed, DIALOG_TITLE);
    await invoke('restart_application');
    // The process is being replaced; the reservation goes with it.
    reserved = false;
  } catch (error) {
    document.title = APP_TITLE;
    console.error('Update check failed:', error);
    if (interactive || installRequested) await showUpdateMessage(texts.failed + errorText(error), DIALOG_TITLE);
  } finally {
    if (reserved) {
      try {
        await invoke('release_update');
      } catch (error) {
        console.error('Releasing the update reservation failed:', error);
      }
    }
    updateCheckInProgress = false;
  }
}
