// The backup tab: a drive saved into an image file of the user's. Three modes:
//
//   raw         backup_usb_raw, every sector        password  .img by default
//   iso         backup_usb_raw with extractIso      password  .iso by default
//   filesystem  backup_usb_filesystem of the drive's mounted volume, compressed,
//               as the user                         none      .dmg by default
//
// The drive is only read, so there is no confirmation. The bar follows the backend's
// "progress" records of the family "backup" (backend-events.mjs routes them here),
// measured against the running backup's start time.
import { $, clickIfEnabled } from './page-state.mjs';
import { calculateEta, isolate, t } from './text.mjs';
import { fileDialogs, invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logBackup } from './logs.mjs';
import { requestPassword } from './dialogs.mjs';
import { loadDisks, loadDisksSilent, onDriveListReload, showDiskInfo } from './drives.mjs';

// The tab's state; only this module writes it (the page tests read and preset it).
export const backupState = {
  selectedBackupDisk: null,
  selectedBackupDestination: '',
  // The chosen drive's first usable volume, as get_volume_info reported it.
  volumeInfo: null,
  isBackingUp: false,
  backupCancelled: false,
  backupStartTime: null,
};

// Raw reads of the drive need root; this prompt is German whatever the page language.
const PASSWORD_PROMPT =
  'Zum Lesen des USB-Sticks werden Administrator-Rechte benötigt.\n\nBitte geben Sie Ihr macOS-Passwort ein:';
const RAW_EXTENSIONS = ['.img', '.iso', '.dmg'];

const DESTINATION = {
  raw: { extension: 'img', filter: { name: 'ISO/IMG Image', extensions: ['iso', 'img'] } },
  iso: { extension: 'iso', filter: { name: 'ISO/IMG Image', extensions: ['iso', 'img'] } },
  filesystem: { extension: 'dmg', filter: { name: 'DMG Image', extensions: ['dmg'] } },
};

const selectedMode = () => document.querySelector('input[name="backup-mode"]:checked')?.value || 'raw';

const backupMode = (value) => document.querySelector(`input[name="backup-mode"][value="${value}"]`);

// ---------------------------------------------------------------- display

// The only writer of the bar.
function showBar(percent, eta) {
  $('backup-progress-fill').style.width = `${percent}%`;
  $('backup-progress-text').textContent = `${percent}%`;
  $('backup-eta').textContent = eta;
}

export function updateBackupButton() {
  $('backup-btn').disabled = !(backupState.selectedBackupDisk && backupState.selectedBackupDestination
    && !backupState.isBackingUp);
}

// A "progress" record of the family "backup".
export function showBackupProgress({ percent }) {
  setDockProgress(percent, 'normal');
  showBar(percent, calculateEta(backupState.backupStartTime, percent));
}

// ---------------------------------------------------------------- choices

export function reloadBackupDisks() {
  return loadDisks($('backup-disk-select'), $('backup-disk-info'), logBackup);
}

// The idle look, then the list reloaded (with its log line unless silent); the
// destination stays chosen.
export function resetBackupState(silent) {
  backupState.isBackingUp = false;
  backupState.backupStartTime = null;
  showBar(0, '');
  $('cancel-backup-btn').disabled = true;
  setDockProgress(0, 'none');
  updateBackupButton();
  return silent ? loadDisksSilent($('backup-disk-select'), $('backup-disk-info')) : reloadBackupDisks();
}

// The placeholder, and every reload of the list.
function dropChosenDrive() {
  backupState.selectedBackupDisk = null;
  backupState.volumeInfo = null;
  backupMode('filesystem').disabled = true;
  $('backup-disk-info').classList.remove('visible');
  updateBackupButton();
}

// The file-based backup needs a usable volume that is not an image-only medium
// ("ISO:" file systems). The backend refuses the query while another operation
// runs; that counts as no volume.
export async function checkVolumeInfo(diskId) {
  try {
    backupState.volumeInfo = await invoke('get_volume_info', { diskId });
  } catch (error) {
    backupState.volumeInfo = null;
    console.error('Volume query failed:', error);
  }
  const volume = backupState.volumeInfo;
  const fileBased = backupMode('filesystem');
  if (volume && !String(volume.filesystem ?? '').startsWith('ISO:')) {
    fileBased.disabled = false;
  } else {
    fileBased.disabled = true;
    backupMode('raw').checked = true;
  }
}

async function chooseDrive() {
  const select = $('backup-disk-select');
  if (!select.value) {
    dropChosenDrive();
    return;
  }
  const disk = JSON.parse(select.value);
  backupState.selectedBackupDisk = disk;
  setDockProgress(0, 'none');
  showBar(0, '');
  await showDiskInfo(disk.id, $('backup-disk-info'), logBackup);
  await checkVolumeInfo(disk.id);
  logBackup(`${t('logs.usbSelected')}${isolate(disk.name)} (${disk.size})`, 'info');
  updateBackupButton();
}

// The date is the UTC date, so a backup made late in the evening east of Greenwich
// may carry the previous day.
async function chooseDestination() {
  const { extension, filter } = DESTINATION[selectedMode()] || DESTINATION.raw;
  const date = new Date().toISOString().slice(0, 10);
  let path;
  try {
    path = await fileDialogs().save({ defaultPath: `USB_Backup_${date}.${extension}`, filters: [filter] });
  } catch (error) {
    logBackup(t('logs.selectionError') + error, 'error');
    return;
  }
  if (!path) return;
  backupState.selectedBackupDestination = path;
  $('backup-destination').value = path;
  logBackup(t('logs.destinationSelected') + isolate(path), 'success');
  updateBackupButton();
}

// The password lives only in this call's arguments.
function backupCommand(mode, disk, destination, password) {
  if (mode === 'filesystem') {
    const volume = backupState.volumeInfo || {};
    return invoke('backup_usb_filesystem', { mountPoint: volume.mount_point, destination, volumeName: volume.name });
  }
  return invoke('backup_usb_raw', {
    diskId: disk.id,
    destination,
    diskSize: disk.bytes ?? 0,
    extractIso: mode === 'iso',
    password,
  });
}

async function startBackup() {
  const disk = backupState.selectedBackupDisk;
  const destination = backupState.selectedBackupDestination;
  if (!disk || !destination) return;
  const mode = selectedMode();

  if (destination.length < 2) {
    logBackup(t('errors.invalidBackupPath'), 'error');
    return;
  }
  const lower = destination.toLowerCase();
  if (mode !== 'filesystem' && !RAW_EXTENSIONS.some((extension) => lower.endsWith(extension))) {
    logBackup(t('errors.invalidBackupExtension'), 'error');
    return;
  }

  let password;
  if (mode !== 'filesystem') {
    try {
      password = await requestPassword(PASSWORD_PROMPT);
    } catch (refused) {
      logBackup(t('logs.passwordCancelled'), 'warning');
      return;
    }
  }

  backupState.isBackingUp = true;
  backupState.backupCancelled = false;
  backupState.backupStartTime = Date.now();
  $('backup-btn').disabled = true;
  $('cancel-backup-btn').disabled = false;
  showBar(0, '');
  const modeName = mode === 'filesystem' ? t('logs.backupModeFs') : t('logs.backupModeRaw');
  logBackup(`${t('logs.backupStarting')}${modeName})...`, 'info');

  let result;
  try {
    result = await backupCommand(mode, disk, destination, password);
  } catch (error) {
    if (backupState.backupCancelled) logBackup(t('logs.backupCancelled'), 'warning');
    else logBackup(t('logs.errorPrefix') + error, 'error');
    await resetBackupState(true);
    return;
  }

  logBackup(String(result), 'success');
  showBar(100, '');
  setDockProgress(0, 'none');
  sendNotification(t('notifications.backupComplete'), t('notifications.backupSuccess'));
  backupState.isBackingUp = false;
  $('cancel-backup-btn').disabled = true;
  await reloadBackupDisks();
}

// The backup ends through its command's rejection, which the flag turns into the
// cancel line whatever its text.
async function cancelBackup() {
  backupState.backupCancelled = true;
  $('cancel-backup-btn').disabled = true;
  try {
    await invoke('cancel_backup');
    logBackup(t('logs.cancelling'), 'warning');
  } catch (error) {
    logBackup(t('logs.cancelError') + error, 'error');
  }
}

// The menu's items of this tab, as the matching clicks.
export const menuSelectDestination = () => $('select-destination-btn').click();
export const menuStartBackup = () => clickIfEnabled('backup-btn');
export const menuCancelBackup = () => clickIfEnabled('cancel-backup-btn');

export function wireBackupTab() {
  onDriveListReload($('backup-disk-select'), dropChosenDrive);
  $('backup-disk-select').addEventListener('change', chooseDrive);
  $('refresh-backup-disks').addEventListener('click', reloadBackupDisks);
  $('select-destination-btn').addEventListener('click', chooseDestination);
  $('backup-btn').addEventListener('click', startBackup);
  $('cancel-backup-btn').addEventListener('click', cancelBackup);
}
