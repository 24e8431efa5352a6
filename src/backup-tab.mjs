// The backup tab: a drive saved into an image file of the user's. Three modes:
//
//   raw         backup_usb_raw, every sector        password  .img by default
//   iso         backup_usb_raw with extractIso      password  .iso by default
//   filesystem  backup_usb_filesystem of the drive's mounted volume, compressed,
//               as the user                         none      .dmg by default
//
// The drive is only read, so there is no confirmation. The bar follows the backend's
// "progress" records of the family "backup" (backend-events.mjs); this module sets the
// running flag and start time those records are measured against.
import { $, state } from './page-state.mjs';
import { isolate, t } from './text.mjs';
import { fileDialogs, invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logBackup } from './logs.mjs';
import { requestPassword } from './dialogs.mjs';
import {
  checkVolumeInfo, loadDisks, resetBackupState, resetProgress, showDiskInfo, updateBackupButton,
} from './drives.mjs';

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

const reloadList = () => loadDisks($('backup-disk-select'), $('backup-disk-info'), logBackup);

async function chooseDrive() {
  const select = $('backup-disk-select');
  if (!select.value) {
    state.selectedBackupDisk = null;
    state.volumeInfo = null;
    $('backup-disk-info').classList.remove('visible');
    document.querySelector('input[name="backup-mode"][value="filesystem"]').disabled = true;
    updateBackupButton();
    return;
  }
  const disk = JSON.parse(select.value);
  state.selectedBackupDisk = disk;
  setDockProgress(0, 'none');
  resetProgress('backup');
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
  state.selectedBackupDestination = path;
  $('backup-destination').value = path;
  logBackup(t('logs.destinationSelected') + isolate(path), 'success');
  updateBackupButton();
}

// The password lives only in this call's arguments.
function backupCommand(mode, disk, destination, password) {
  if (mode === 'filesystem') {
    const volume = state.volumeInfo || {};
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
  const disk = state.selectedBackupDisk;
  const destination = state.selectedBackupDestination;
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

  state.isBackingUp = true;
  state.backupCancelled = false;
  state.backupStartTime = Date.now();
  $('backup-btn').disabled = true;
  $('cancel-backup-btn').disabled = false;
  resetProgress('backup');
  const modeName = mode === 'filesystem' ? t('logs.backupModeFs') : t('logs.backupModeRaw');
  logBackup(`${t('logs.backupStarting')}${modeName})...`, 'info');

  let result;
  try {
    result = await backupCommand(mode, disk, destination, password);
  } catch (error) {
    if (state.backupCancelled) logBackup(t('logs.backupCancelled'), 'warning');
    else logBackup(t('logs.errorPrefix') + error, 'error');
    await resetBackupState(true);
    return;
  }

  logBackup(String(result), 'success');
  $('backup-progress-fill').style.width = '100%';
  $('backup-progress-text').textContent = '100%';
  $('backup-eta').textContent = '';
  setDockProgress(0, 'none');
  sendNotification(t('notifications.backupComplete'), t('notifications.backupSuccess'));
  state.isBackingUp = false;
  $('cancel-backup-btn').disabled = true;
  await reloadList();
}

// The backup ends through its command's rejection, which the flag turns into the
// cancel line whatever its text.
async function cancelBackup() {
  state.backupCancelled = true;
  $('cancel-backup-btn').disabled = true;
  try {
    await invoke('cancel_backup');
    logBackup(t('logs.cancelling'), 'warning');
  } catch (error) {
    logBackup(t('logs.cancelError') + error, 'error');
  }
}

export function wireBackupTab() {
  $('backup-disk-select').addEventListener('change', chooseDrive);
  $('refresh-backup-disks').addEventListener('click', reloadList);
  $('select-destination-btn').addEventListener('click', chooseDestination);
  $('backup-btn').addEventListener('click', startBackup);
  $('cancel-backup-btn').addEventListener('click', cancelBackup);
}
