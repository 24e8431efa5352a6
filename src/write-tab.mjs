// The write tab: an image file and a drive are chosen, the user confirms the loss
// of the drive's data and types the administrator password, and `burn_iso` writes
// the image. The backend's "progress" records of the family "burn" and its
// "burn_phase" values come here (backend-events.mjs routes them) and are drawn
// while `isBurning` holds; the reply decides the outcome through burnCompletion.
//
// While a write runs the image, drive and option controls stay usable: a new choice
// only blanks the progress display and prepares the next write. The running write
// keeps the arguments it was started with.
import { $, clickIfEnabled, setPhase } from './page-state.mjs';
import { calculateEta, fileName, fill, isolate, t } from './text.mjs';
import { fileDialogs, invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logBurn } from './logs.mjs';
import { requestConfirm, requestPassword } from './dialogs.mjs';
import { loadDisks, loadDisksSilent, onDriveListReload, showDiskInfo } from './drives.mjs';
import { addRecentIsoFile } from './recent-files.mjs';
import { burnCompletion } from './burn-result.mjs';

// The tab's state; only this module writes it (the page tests read and preset it).
export const burnState = {
  selectedIsoPath: '',
  selectedBurnDisk: null,
  isBurning: false,
  burnCancelled: false,
  // Start of the current phase: the write's, then the read-back's.
  burnStartTime: null,
};

const IMAGE_ENDINGS = ['.iso', '.img', '.xz'];
const IMAGE_FILTER = { name: 'ISO/IMG/XZ Files', extensions: ['iso', 'img', 'xz'] };

// The confirmation stays English and the password prompt German, whatever the
// page language.
const CONFIRM_TITLE = '⚠️ WARNING!';
const CONFIRM_OK = 'Yes, delete';
const CONFIRM_CANCEL = 'Cancel';
const PASSWORD_PROMPT =
  'Zum Schreiben auf den USB-Stick werden Administrator-Rechte benötigt.\n\nBitte geben Sie Ihr macOS-Passwort ein:';

const hasImageEnding = (path) => IMAGE_ENDINGS.some((ending) => String(path).toLowerCase().endsWith(ending));

// ---------------------------------------------------------------- display

// The only writers of the phase line, the bar and the warning box. A null percent
// leaves the bar and sets only the remaining time.
const showPhase = (text, style) => setPhase($('burn-phase'), text, style);

function showBar(percent, eta) {
  if (percent !== null) {
    $('burn-progress-fill').style.width = `${percent}%`;
    $('burn-progress-text').textContent = `${percent}%`;
  }
  $('burn-eta').textContent = eta;
}

function showWarning(text) {
  const box = $('burn-warning');
  box.textContent = text;
  box.classList.toggle('hidden', !text);
}

function resetBurnProgress() {
  setDockProgress(0, 'none');
  showBar(0, '');
  showPhase('', '');
}

export function updateBurnButton() {
  $('burn-btn').disabled = !(burnState.selectedIsoPath && burnState.selectedBurnDisk && !burnState.isBurning);
}

// ---------------------------------------------------------------- the running write

// A "progress" record of the family "burn"; one that arrives after the reply finds
// no write running and is dropped.
export function showBurnProgress({ percent }) {
  if (!burnState.isBurning) return;
  setDockProgress(percent, 'normal');
  showBar(percent, calculateEta(burnState.burnStartTime, percent));
}

const BURN_PHASES = {
  writing: { text: () => 'Phase 1: Writing...', style: 'writing' },
  verifying: {
    text: () => 'Phase 2: Verifying...',
    style: 'verifying',
    then() {
      // The read-back gets an estimate of its own.
      burnState.burnStartTime = Date.now();
      showBar(null, '');
      logBurn(t('logs.verifyStarting'), 'info');
    },
  },
  finalizing: {
    text: () => t('burn.finalizing'),
    style: '',
    then() {
      showBar(null, '');
    },
  },
  error: {
    text: () => '✗ Verification failed!',
    style: 'error',
    then() {
      showBar(null, '');
      setDockProgress(100, 'error');
      setTimeout(() => setDockProgress(0, 'none'), 2000);
    },
  },
};

// A "burn_phase" value; any other value, and every value while no write runs, is dropped.
export function showBurnPhase(value) {
  if (!burnState.isBurning || typeof value !== 'string' || !Object.hasOwn(BURN_PHASES, value)) return;
  const phase = BURN_PHASES[value];
  showPhase(phase.text(), phase.style);
  if (phase.then) phase.then();
}

// ---------------------------------------------------------------- choices

// An image from the file dialog, the recent list or a drop. A drop keeps the
// completion warning and names only the file in its log line.
function chooseImage(path, { dropped = false } = {}) {
  if (!dropped) showWarning('');
  burnState.selectedIsoPath = path;
  $('iso-path').value = path;
  if (dropped) logBurn(t('logs.isoSelected') + isolate(fileName(path)), 'info');
  else logBurn(t('logs.isoSelected') + isolate(path), 'success');
  updateBurnButton();
  resetBurnProgress();
}

// A file dropped on the window, on any tab: taken only with an image's ending, and
// then the tab comes to the front.
export function setIsoFile(path) {
  if (!hasImageEnding(path)) return false;
  chooseImage(path, { dropped: true });
  const burnTab = document.querySelector('.tab-btn[data-tab="burn"]');
  if (!burnTab.classList.contains('active')) burnTab.click();
  return true;
}

async function browseImage() {
  let path;
  try {
    path = await fileDialogs().open({ multiple: false, filters: [IMAGE_FILTER] });
  } catch (error) {
    logBurn(t('logs.selectionError') + error, 'error');
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  chooseImage(path);
  $('recent-iso-select').value = '';
}

function chooseRecentImage() {
  const path = $('recent-iso-select').value;
  if (path) chooseImage(path);
}

// The placeholder, and every reload of the list.
function dropChosenDrive() {
  burnState.selectedBurnDisk = null;
  $('burn-disk-info').classList.remove('visible');
  updateBurnButton();
}

async function chooseDrive() {
  showWarning('');
  const value = $('burn-disk-select').value;
  if (!value) {
    dropChosenDrive();
    return;
  }
  const disk = JSON.parse(value);
  burnState.selectedBurnDisk = disk;
  resetBurnProgress();
  await showDiskInfo(disk.id, $('burn-disk-info'), logBurn);
  logBurn(`${t('logs.usbSelected')}${isolate(disk.name)} (${disk.size})`, 'info');
  updateBurnButton();
}

export function reloadBurnDisks() {
  return loadDisks($('burn-disk-select'), $('burn-disk-info'), logBurn);
}

// The idle look, then the list reloaded (with its log line unless silent).
export function resetBurnState(silent) {
  showWarning('');
  burnState.selectedBurnDisk = null;
  showPhase('', '');
  burnState.isBurning = false;
  burnState.burnStartTime = null;
  showBar(0, '');
  $('cancel-burn-btn').disabled = true;
  setDockProgress(0, 'none');
  updateBurnButton();
  return silent ? loadDisksSilent($('burn-disk-select'), $('burn-disk-info')) : reloadBurnDisks();
}

// ---------------------------------------------------------------- the write

function imagePathProblem(path) {
  if (!hasImageEnding(path)) return 'errors.invalidIsoExtension';
  if (path.length < 5) return 'errors.invalidIsoPath';
  return null;
}

// Only the page's own language table is loaded; the confirmation needs the English one.
let englishTable = null;

async function confirmMessage(disk) {
  let template = null;
  try {
    if (!englishTable) englishTable = fetch('i18n/en.json').then((response) => response.json());
    const group = (await englishTable).diagnose;
    if (group && typeof group.confirmDeleteMsg === 'string') template = group.confirmDeleteMsg;
  } catch (error) {
    englishTable = null;
    console.error('English language table not loaded:', error);
  }
  return fill(template || t('diagnose.confirmDeleteMsg'), { name: isolate(disk.name), id: disk.id });
}

function enterRunningState(verify) {
  showWarning('');
  burnState.isBurning = true;
  burnState.burnCancelled = false;
  burnState.burnStartTime = Date.now();
  updateBurnButton();
  $('cancel-burn-btn').disabled = false;
  showBar(0, '');
  showPhase('Phase 1: Writing...', 'writing');
  logBurn(t('logs.burnStarting'), 'info');
  if (verify) logBurn(t('logs.verifyEnabled'), 'info');
}

function finishSuccess(outcome, isoPath) {
  logBurn(outcome.message, 'success');
  if (outcome.warning) logBurn(outcome.warning, 'warning');
  showWarning(outcome.warning);
  showBar(100, '');
  showPhase(`✓ ${outcome.message}`, 'success');
  setDockProgress(0, 'none');
  addRecentIsoFile(isoPath);
  sendNotification(t('notifications.burnComplete'), outcome.notification);
  burnState.isBurning = false;
  burnState.selectedBurnDisk = null;
  updateBurnButton();
  $('cancel-burn-btn').disabled = true;
  reloadBurnDisks();
}

// A cancelled write ends in a rejection too; the tab's own flag tells it apart,
// whatever the backend's text says.
function finishFailure(error) {
  resetBurnState(true);
  if (burnState.burnCancelled) {
    logBurn(t('logs.burnCancelledMark'), 'warning');
    showPhase('Cancelled', 'error');
  } else {
    logBurn(t('logs.errorPrefix') + error, 'error');
    showPhase(t('burn.failed'), 'error');
  }
}

async function startBurn() {
  const isoPath = burnState.selectedIsoPath;
  const disk = burnState.selectedBurnDisk;
  if (!isoPath || !disk) return;

  const problem = imagePathProblem(isoPath);
  if (problem) {
    logBurn(t(problem), 'error');
    return;
  }
  if (!(await requestConfirm(CONFIRM_TITLE, await confirmMessage(disk), CONFIRM_OK, CONFIRM_CANCEL))) {
    logBurn(t('logs.burnCancelled'), 'warning');
    return;
  }
  let password;
  try {
    password = await requestPassword(PASSWORD_PROMPT);
  } catch (refused) {
    logBurn(t('logs.passwordCancelled'), 'warning');
    return;
  }

  const verify = $('verify-after-burn').checked;
  const eject = $('eject-after-burn').checked;
  enterRunningState(verify);
  let outcome;
  try {
    const record = await invoke('burn_iso', { isoPath, diskId: disk.id, password, verify, eject });
    outcome = burnCompletion(record, t);
  } catch (error) {
    finishFailure(error);
    return;
  }
  finishSuccess(outcome, isoPath);
}

async function cancelBurn() {
  burnState.burnCancelled = true;
  $('cancel-burn-btn').disabled = true;
  try {
    await invoke('cancel_burn');
    logBurn(t('logs.cancelling'), 'warning');
  } catch (error) {
    logBurn(t('logs.cancelError') + error, 'error');
  }
}

// The menu's items of this tab, as the matching clicks.
export const menuSelectIso = () => $('select-iso-btn').click();
export const menuStartBurn = () => clickIfEnabled('burn-btn');
export const menuCancelBurn = () => clickIfEnabled('cancel-burn-btn');

export function wireWriteTab() {
  onDriveListReload($('burn-disk-select'), dropChosenDrive);
  $('select-iso-btn').addEventListener('click', browseImage);
  $('recent-iso-select').addEventListener('change', chooseRecentImage);
  $('burn-disk-select').addEventListener('change', chooseDrive);
  $('refresh-burn-disks').addEventListener('click', reloadBurnDisks);
  $('burn-btn').addEventListener('click', startBurn);
  $('cancel-burn-btn').addEventListener('click', cancelBurn);
}
