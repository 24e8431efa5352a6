// The drive-list service: loads and fills the drive lists, shows a drive's
// information, and tells a tab that its list is being reloaded.
//
// Every option of a drive list carries its whole DiskInfo as JSON text:
//   value = '{"id":"disk4","name":"SanDisk Cruzer Blade","size":"62.3 GB","bytes":62264442880}'
//   text  = "disk4 - ⁨SanDisk Cruzer Blade⁩ (62.3 GB)"   (the name isolated, see isolate)
// A reload leaves its tab without a chosen drive, so no action targets a drive the
// list does not show; what else that means for the tab, the tab decides.
import { isolate, t } from './text.mjs';
import { invoke } from './shell.mjs';

// By list element: the handler its tab registered.
const reloadHandlers = new Map();

// `handler` runs before each reload of the list, before the list is asked for: the
// tab drops its chosen drive, or gives false to keep the list and its choice as
// they are (a running test).
export function onDriveListReload(select, handler) {
  reloadHandlers.set(select, handler);
}

function placeholderOnly(select) {
  const option = document.createElement('option');
  option.value = '';
  option.textContent = t('burn.selectUsbPlaceholder');
  select.replaceChildren(option);
}

async function reloadDriveList(select, info, log) {
  const handler = reloadHandlers.get(select);
  if (handler && handler() === false) return;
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
