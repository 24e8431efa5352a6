// The write tab: an image file and a drive are chosen, the user confirms the loss
// of the drive's data and types the administrator password, and `burn_iso` writes
// the image. The "progress" and "burn_phase" listeners draw the running write while
// `isBurning` holds; the reply decides the outcome through burnCompletion.
//
// While a write runs the image, drive and option controls stay usable: a new choice
// only blanks the progress display and prepares the next write. The running write
// keeps the arguments it was started with.
import { $, state } from './page-state.mjs';
import { fill, isolate, t } from './text.mjs';
import { fileDialogs, invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logBurn } from './logs.mjs';
import { requestConfirm, requestPassword } from './dialogs.mjs';
import { loadDisks, resetBurnState, resetProgress, showDiskInfo, updateBurnButton } from './drives.mjs';
import { addRecentIsoFile } from './recent-files.mjs';
import { burnCompletion } from './burn-result.mjs';

const IMAGE_ENDINGS = ['.iso', '.img', '.xz'];
const IMAGE_FILTER = { name: 'ISO/IMG/XZ Files', extensions: ['iso', 'img', 'xz'] };

// The confirmation stays English and the password prompt German, whatever the
// page language.
const CONFIRM_TITLE = '⚠️ WARNING!';
const CONFIRM_OK = 'Yes, delete';
const CONFIRM_CANCEL = 'Cancel';
const PASSWORD_PROMPT =
  'Zum Schreiben auf den USB-Stick werden Administrator-Rechte benötigt.\n\nBitte geben Sie Ihr macOS-Passwort ein:';

// ---------------------------------------------------------------- display

function setPhase(text, style) {
  const line = $('burn-phase');
  line.textContent = text;
  line.className = style ? `phase-text ${style}` : 'phase-text';
}

function showWarning(text) {
  const box = $('burn-warning');
  box.textContent = text;
  box.classList.toggle('hidden', !text);
}

function showBar(percent) {
  $('burn-progress-fill').style.width = `${percent}%`;
  $('burn-progress-text').textContent = `${percent}%`;
  $('burn-eta').textContent = '';
}

function resetBurnProgress() {
  setDockProgress(0, 'none');
  resetProgress('burn');
  setPhase('', '');
}

// ---------------------------------------------------------------- choices

function chooseImage(path) {
  showWarning('');
  state.selectedIsoPath = path;
  $('iso-path').value = path;
  logBurn(t('logs.isoSelected') + isolate(path), 'success');
  updateBurnButton();
  resetBurnProgress();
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

async function chooseDrive() {
  showWarning('');
  const value = $('burn-disk-select').value;
  if (value) {
    const disk = JSON.parse(value);
    state.selectedBurnDisk = disk;
    resetBurnProgress();
    await showDiskInfo(disk.id, $('burn-disk-info'), logBurn);
    logBurn(`${t('logs.usbSelected')}${isolate(disk.name)} (${disk.size})`, 'info');
  } else {
    state.selectedBurnDisk = null;
    $('burn-disk-info').classList.remove('visible');
  }
  updateBurnButton();
}

function reloadDrives() {
  return loadDisks($('burn-disk-select'), $('burn-disk-info'), logBurn);
}

// ---------------------------------------------------------------- the write

function imagePathProblem(path) {
  const lower = path.toLowerCase();
  if (!IMAGE_ENDINGS.some((ending) => lower.endsWith(ending))) return 'errors.invalidIsoExtension';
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
  state.isBurning = true;
  state.burnCancelled = false;
  state.burnStartTime = Date.now();
  updateBurnButton();
  $('cancel-burn-btn').disabled = false;
  showBar(0);
  setPhase('Phase 1: Writing...', 'writing');
  logBurn(t('logs.burnStarting'), 'info');
  if (verify) logBurn(t('logs.verifyEnabled'), 'info');
}

function finishSuccess(outcome, isoPath) {
  logBurn(outcome.message, 'success');
  if (outcome.warning) logBurn(outcome.warning, 'warning');
  showWarning(outcome.warning);
  showBar(100);
  setPhase(`✓ ${outcome.message}`, 'success');
  setDockProgress(0, 'none');
  addRecentIsoFile(isoPath);
  sendNotification(t('notifications.burnComplete'), outcome.notification);
  state.isBurning = false;
  state.selectedBurnDisk = null;
  updateBurnButton();
  $('cancel-burn-btn').disabled = true;
  reloadDrives();
}

// A cancelled write ends in a rejection too; the tab's own flag tells it apart,
// whatever the backend's text says.
function finishFailure(error) {
  resetBurnState(true);
  if (state.burnCancelled) {
    logBurn(t('logs.burnCancelledMark'), 'warning');
    setPhase('Cancelled', 'error');
  } else {
    logBurn(t('logs.errorPrefix') + error, 'error');
    setPhase(t('burn.failed'), 'error');
  }
}

async function startBurn() {
  const isoPath = state.selectedIsoPath;
  const disk = state.selectedBurnDisk;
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
  state.burnCancelled = true;
  $('cancel-burn-btn').disabled = true;
  try {
    await invoke('cancel_burn');
    logBurn(t('logs.cancelling'), 'warning');
  } catch (error) {
    logBurn(t('logs.cancelError') + error, 'error');
  }
}

export function wireWriteTab() {
  $('select-iso-btn').addEventListener('click', browseImage);
  $('recent-iso-select').addEventListener('change', chooseRecentImage);
  $('burn-disk-select').addEventListener('change', chooseDrive);
  $('refresh-burn-disks').addEventListener('click', reloadDrives);
  $('burn-btn').addEventListener('click', startBurn);
  $('cancel-burn-btn').addEventListener('click', cancelBurn);
}
