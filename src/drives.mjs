// Drive lists, drive information, the backup tab's volume query, the start-button
// rules and the resets of the write, backup and diagnose tabs.
//
// Every option of a drive list carries its whole DiskInfo as JSON text:
//   value = '{"id":"disk4","name":"SanDisk Cruzer Blade","size":"62.3 GB","bytes":62264442880}'
//   text  = "disk4 - ⁨SanDisk Cruzer Blade⁩ (62.3 GB)"   (the name isolated, see isolate)
// A reload always leaves its tab without a chosen drive, so no action targets a
// drive the list does not show.
import { $, state } from './page-state.mjs';
import { isolate, t } from './text.mjs';
import { invoke, setDockProgress } from './shell.mjs';
import { logBackup, logBurn, logDiagnose } from './logs.mjs';

const TOOL_BUTTONS = ['format-btn', 'repair-btn', 'secure-erase-btn', 'bootcheck-btn'];

const backupMode = (value) => document.querySelector(`input[name="backup-mode"][value="${value}"]`);

// The erase levels' default texts under their labels; Gutmann's warning is never replaced.
export function restoreEraseEstimates() {
  for (const hint of document.querySelectorAll('.erase-time[data-i18n]')) {
    const key = hint.getAttribute('data-i18n');
    const text = t(key);
    if (text !== key) hint.textContent = text;
  }
}

// What each tab drops when its list is reloaded (the diagnose list has its own rule).
const DROP_CHOSEN_DRIVE = {
  'burn-disk-select': () => {
    state.selectedBurnDisk = null;
    $('burn-disk-info').classList.remove('visible');
    updateBurnButton();
  },
  'backup-disk-select': () => {
    state.selectedBackupDisk = null;
    state.volumeInfo = null;
    backupMode('filesystem').disabled = true;
    $('backup-disk-info').classList.remove('visible');
    updateBackupButton();
  },
  'tools-disk-select': () => {
    state.selectedToolsDisk = null;
    $('tools-disk-info').classList.remove('visible');
    for (const id of TOOL_BUTTONS) $(id).disabled = true;
    restoreEraseEstimates();
  },
  'forensic-disk-select': () => {
    state.selectedForensicDisk = null;
    $('forensic-btn').disabled = true;
  },
};

function placeholderOnly(select) {
  const option = document.createElement('option');
  option.value = '';
  option.textContent = t('burn.selectUsbPlaceholder');
  select.replaceChildren(option);
}

async function reloadDriveList(select, info, log) {
  if (select.id === 'diagnose-disk-select') {
    if (state.isDiagnosing) return;
    state.selectedDiagnoseDisk = null;
    state.f3VolumeRequest += 1;
    $('f3-volume-select').replaceChildren();
    updateDiagnoseButton();
  } else if (DROP_CHOSEN_DRIVE[select.id]) {
    DROP_CHOSEN_DRIVE[select.id]();
  }
  placeholderOnly(select);
  try {
    const disks = await invoke('list_disks');
    placeholderOnly(select);
    for (const disk of disks) {
      const option = document.createElement('option');
      option.value = JSON.stringify(disk);
      option.textContent = `${disk.id} - ${isolate(disk.name)} (${disk.size})`;
      select.append(option);
    }
    if (log && disks.length > 0) log(`${disks.length} ${t('messages.usbFound')}`, 'info');
    else if (log) log(t('messages.noUsbFound'), 'warning');
  } catch (error) {
    placeholderOnly(select);
    if (log) log(t('logs.errorPrefix') + error, 'error');
  }
  if (info) info.classList.remove('visible');
}

export function loadDisks(selectElement, infoElement, logFn) {
  return reloadDriveList(selectElement, infoElement, logFn);
}

export function loadDisksSilent(selectElement, infoElement) {
  return reloadDriveList(selectElement, infoElement, null);
}

// The panel shows the backend's text as plain text.
export async function showDiskInfo(diskId, infoElement, logFn) {
  try {
    infoElement.textContent = await invoke('get_disk_info', { diskId });
    infoElement.classList.add('visible');
  } catch (error) {
    logFn(t('logs.errorPrefix') + error, 'error');
  }
}

// The file-based backup needs a usable volume that is not an image-only medium
// ("ISO:" file systems). The backend refuses the query while another operation
// runs; that counts as no volume.
export async function checkVolumeInfo(diskId) {
  try {
    state.volumeInfo = await invoke('get_volume_info', { diskId });
  } catch (error) {
    state.volumeInfo = null;
    console.error('Volume query failed:', error);
  }
  const volume = state.volumeInfo;
  const fileBased = backupMode('filesystem');
  if (volume && !String(volume.filesystem ?? '').startsWith('ISO:')) {
    fileBased.disabled = false;
  } else {
    fileBased.disabled = true;
    backupMode('raw').checked = true;
  }
}

export function updateBurnButton() {
  $('burn-btn').disabled = !(state.selectedIsoPath && state.selectedBurnDisk && !state.isBurning);
}

export function updateBackupButton() {
  $('backup-btn').disabled = !(state.selectedBackupDisk && state.selectedBackupDestination && !state.isBackingUp);
}

export function updateDiagnoseButton() {
  const mode = document.querySelector('input[name="diagnose-mode"]:checked');
  const volumeChosen = $('f3-volume-select').value !== '';
  $('diagnose-btn').disabled = !(
    state.selectedDiagnoseDisk && !state.isDiagnosing && (!mode || mode.value !== 'f3' || volumeChosen)
  );
}

// Bar, percent and remaining time of a tab back to their idle look.
export function resetProgress(tab) {
  $(`${tab}-progress-fill`).style.width = '0%';
  $(`${tab}-progress-text`).textContent = '0%';
  $(`${tab}-eta`).textContent = '';
}

// The part of every reset that all three tabs share, then the reload of the tab's list.
function backToIdle(tab, updateButton, log, silent) {
  resetProgress(tab);
  $(`cancel-${tab}-btn`).disabled = true;
  setDockProgress(0, 'none');
  updateButton();
  const select = $(`${tab}-disk-select`);
  const info = $(`${tab}-disk-info`);
  return silent ? loadDisksSilent(select, info) : loadDisks(select, info, log);
}

export function resetBurnState(silent) {
  const warning = $('burn-warning');
  warning.textContent = '';
  warning.classList.add('hidden');
  state.selectedBurnDisk = null;
  const phase = $('burn-phase');
  phase.textContent = '';
  phase.className = 'phase-text';
  state.isBurning = false;
  state.burnStartTime = null;
  return backToIdle('burn', updateBurnButton, logBurn, silent);
}

export function resetBackupState(silent) {
  state.isBackingUp = false;
  state.backupStartTime = null;
  return backToIdle('backup', updateBackupButton, logBackup, silent);
}

// The diagnose tab's four figures as a page without a test shows them.
export function resetDiagnoseFigures() {
  $('stat-sectors-checked').textContent = '0';
  $('stat-errors-found').textContent = '0';
  $('stat-read-speed').textContent = '-';
  $('stat-write-speed').textContent = '-';
}

export function resetDiagnoseState(silent) {
  $('diagnose-phase').textContent = '';
  resetDiagnoseFigures();
  state.isDiagnosing = false;
  state.diagnoseStartTime = null;
  return backToIdle('diagnose', updateDiagnoseButton, logDiagnose, silent);
}
