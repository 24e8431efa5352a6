// The tools tab: format, repair, secure erase and boot check of the chosen drive,
// the file systems that depend on the installed drivers, and the erase-time
// estimates under each erase level.
//
// Format, repair and erase follow the backend's "progress" events ("tools", routed
// here by backend-events.mjs) in the tab's bar and phase line until their command
// replies; the boot check fills a result box of its own. The backend runs one disk
// operation at a time: a second action is refused with its busy text and shown as
// that action's failure.
import { $, setPhase } from './page-state.mjs';
import { escapeHtml, fill, isolate, t } from './text.mjs';
import { invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logTools } from './logs.mjs';
import { requestConfirm, requestPassword } from './dialogs.mjs';
import { loadDisks, onDriveListReload, showDiskInfo } from './drives.mjs';

// The tab's state; only this module writes it (the page tests read and preset it).
export const toolsState = {
  selectedToolsDisk: null,
};

const TOOL_BUTTONS = ['format-btn', 'repair-btn', 'secure-erase-btn', 'bootcheck-btn'];

// The page's erase levels by the backend's level number. Gutmann's hint is a
// warning that no estimate replaces.
const ERASE_LEVELS = {
  0: { name: 'tools.eraseQuick', passes: 1 },
  1: { name: 'tools.eraseRandom', passes: 1 },
  4: { name: 'tools.eraseDoe', passes: 3 },
  3: { name: 'tools.eraseGutmann', passes: 0 },
};

// Estimates assume 30 MB/s for a fast drive and 10 MB/s for a slow one.
const FAST_MB_S = 30;
const SLOW_MB_S = 10;
const GB_PER_UNIT = { KB: 1 / 1048576, MB: 1 / 1024, GB: 1, TB: 1024 };

function setToolButtons(enabled) {
  for (const id of TOOL_BUTTONS) $(id).disabled = !enabled;
}

const toolButtonsFollowDrive = () => setToolButtons(toolsState.selectedToolsDisk !== null);

// The only writers of the phase line and the bar; the tab shows no remaining time.
// Without a style the phase line keeps its look.
const showPhase = (text, style) => setPhase($('tools-phase'), text, style);

function showBar(percent) {
  $('tools-progress-fill').style.width = `${percent}%`;
  $('tools-progress-text').textContent = `${percent}%`;
  $('tools-eta').textContent = '';
}

// A two-stage format reports its stages by the target file system.
function toolsStatus(status) {
  const text = String(status ?? '');
  if (text.startsWith('format:prepare:')) return fill(t('tools.formatPrepare'), { fs: text.slice('format:prepare:'.length) });
  if (text.startsWith('format:final:')) return fill(t('tools.formatFinal'), { fs: text.slice('format:final:'.length) });
  return text;
}

// A "progress" record of the family "tools": the status in the phase line, whose
// look stays as the action set it.
export function showToolsProgress({ percent, status }) {
  setDockProgress(percent, 'normal');
  showBar(percent);
  showPhase(toolsStatus(status));
}

const reloadToolsDisks = () => loadDisks($('tools-disk-select'), $('tools-disk-info'), logTools);

// The ends of a format, repair or erase. After a success the list is reloaded,
// which leaves the tab without a chosen drive; after a failure the drive stays.
function succeeded(result, phaseText) {
  logTools(String(result), 'success');
  showBar(100);
  showPhase(phaseText, 'success');
  reloadToolsDisks();
}

function failed(prefix, error, phaseText) {
  logTools(`${prefix}: ${error}`, 'error');
  showPhase(phaseText, 'error');
}

function settle() {
  setDockProgress(0, 'none');
  toolButtonsFollowDrive();
}

// A reload while a dialog was open drops the drive the user answered for; the
// action then must not go ahead on a drive the list no longer shows.
const stillChosen = (disk) => toolsState.selectedToolsDisk === disk;

// The user's go-ahead for an action on the disk: the confirmation (where the action
// has one, as [title, message, ok label]) and then the administrator password.
// Gives the password, or null with the action's cancel line logged when the user
// declined or cancelled (every refusal of the password dialog counts as that) or
// the drive is no longer chosen.
async function authorise(disk, confirmation, promptKey, cancelledKey) {
  let password = null;
  if (!confirmation || (await requestConfirm(...confirmation, t('dialogs.cancel')))) {
    try {
      if (stillChosen(disk)) password = await requestPassword(t(promptKey));
    } catch (error) {
      password = null;
    }
  }
  if (password !== null && stillChosen(disk)) return password;
  logTools(t(cancelledKey), 'warning');
  return null;
}

// ---------------------------------------------------------------- drivers

function labelDriverOption(option, installed) {
  option.disabled = !installed;
  option.textContent = `${option.value} ${installed ? '(Paragon)' : '(Paragon nicht installiert)'}`;
}

// NTFS and ext2/3/4 are offered only with the Paragon drivers. A failed check
// leaves them disabled, silently.
export async function checkParagonDrivers() {
  let drivers;
  try {
    drivers = await invoke('check_paragon_drivers');
  } catch (error) {
    return;
  }
  const ntfs = drivers?.ntfs === true;
  const extfs = drivers?.extfs === true;
  const options = (kind) => document.querySelectorAll(`#format-filesystem .paragon-${kind}-option`);
  for (const option of options('ntfs')) labelDriverOption(option, ntfs);
  for (const option of options('extfs')) labelDriverOption(option, extfs);
  if (ntfs) logTools(`✓ ${t('tools.paragonNtfsInstalled')}`, 'success');
  else logTools(`ℹ️ ${t('tools.ntfsNotAvailable')}`, 'info');
  if (extfs) logTools(`✓ ${t('tools.paragonExtfsInstalled')}`, 'success');
  else logTools(`ℹ️ ${t('tools.extfsNotAvailable')}`, 'info');
}

// ---------------------------------------------------------------- format options

// The two encryption rows show and hide through their inline display style.
function showEncryptionPassword() {
  const encrypted = $('format-encrypted').checked;
  $('encryption-password-row').style.display = encrypted ? '' : 'none';
  if (!encrypted) $('format-encryption-password').value = '';
}

// Only APFS volumes can be encrypted here; any other choice drops the encryption.
export function updateEncryptionVisibility() {
  const apfs = $('format-filesystem').value === 'APFS';
  $('encryption-row').style.display = apfs ? '' : 'none';
  if (!apfs) $('format-encrypted').checked = false;
  showEncryptionPassword();
}

// ---------------------------------------------------------------- erase estimates

function pageNumber(value) {
  const locale = window.i18n.currentLang === 'de' ? 'de-DE' : 'en-US';
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(value);
}

// Rounded to whole minutes before the hours are split off, so 119.6 minutes read
// "2 h", not "1 h 60 min".
function durationText(minutes) {
  if (!Number.isFinite(minutes) || minutes <= 0) return '';
  const whole = Math.round(minutes);
  const min = t('tools.eraseEstimateMinutes');
  if (whole < 60) return `${pageNumber(whole)} ${min}`;
  const hours = Math.floor(whole / 60);
  const rest = whole % 60;
  const text = `${pageNumber(hours)} ${t('tools.eraseEstimateHours')}`;
  return rest === 0 ? text : `${text} ${pageNumber(rest)} ${min}`;
}

// "62.3 GB", "1,5 TB" (a decimal comma), "500 MB"; anything else has no size.
function sizeInGb(sizeText) {
  const match = /([\d.,]+)\s*(KB|MB|GB|TB)/i.exec(String(sizeText ?? ''));
  if (!match) return null;
  return Number.parseFloat(match[1].replace(',', '.')) * GB_PER_UNIT[match[2].toUpperCase()];
}

const eraseHint = (level) => document.querySelector(`input[name="erase-level"][value="${level}"]`)
  .closest('.erase-option').querySelector('.erase-time');

// The erase levels' default texts under their labels; Gutmann's warning is never replaced.
function restoreEraseEstimates() {
  for (const hint of document.querySelectorAll('.erase-time[data-i18n]')) {
    const key = hint.getAttribute('data-i18n');
    const text = t(key);
    if (text !== key) hint.textContent = text;
  }
}

export function updateEraseTimeEstimates(sizeText) {
  const gb = sizeInGb(sizeText);
  if (!Number.isFinite(gb) || gb <= 0) {
    restoreEraseEstimates();
    return;
  }
  for (const [level, { passes }] of Object.entries(ERASE_LEVELS)) {
    if (!passes) continue;
    const fast = durationText(((gb * 1024) / FAST_MB_S / 60) * passes);
    const slow = durationText(((gb * 1024) / SLOW_MB_S / 60) * passes);
    eraseHint(level).textContent = `${t('tools.eraseEstimatePrefix')} ${fast} – ${slow}`;
  }
}

// After a language switch: the chosen drive's estimates, or the default texts, in
// the new language.
export function refreshEraseEstimates() {
  updateEraseTimeEstimates(toolsState.selectedToolsDisk?.size);
}

// ---------------------------------------------------------------- the drive

// The placeholder, and every reload of the list.
function dropChosenDrive() {
  toolsState.selectedToolsDisk = null;
  $('tools-disk-info').classList.remove('visible');
  setToolButtons(false);
  restoreEraseEstimates();
}

async function chooseDrive() {
  const value = $('tools-disk-select').value;
  if (!value) {
    dropChosenDrive();
    return;
  }
  const disk = JSON.parse(value);
  toolsState.selectedToolsDisk = disk;
  await showDiskInfo(disk.id, $('tools-disk-info'), logTools);
  if (!stillChosen(disk)) return;
  logTools(`${t('logs.usbSelected')}${isolate(disk.name)} (${disk.size})`, 'info');
  setToolButtons(true);
  updateEraseTimeEstimates(disk.size);
}

// ---------------------------------------------------------------- format

async function formatDrive() {
  const disk = toolsState.selectedToolsDisk;
  if (!disk) return;
  const filesystem = $('format-filesystem').value;
  const name = $('format-name').value || 'USB_STICK';
  const scheme = $('format-scheme').value;
  const encrypted = $('format-encrypted').checked;
  const encryptionPassword = $('format-encryption-password').value;
  if (encrypted && encryptionPassword.length < 4) {
    logTools(t('tools.encryptionPasswordTooShort'), 'error');
    return;
  }
  // "verschlüsselt" stays German in both languages.
  const label = encrypted ? `${filesystem} (verschlüsselt)` : filesystem;
  const confirmation = [`⚠️ ${t('tools.formatWarning')}`,
    fill(t('tools.formatConfirmMsg'), { name: isolate(disk.name), fs: label }), t('tools.formatConfirmYes')];
  const password = await authorise(disk, confirmation, 'tools.formatAdminPrompt', 'tools.formatCancelled');
  if (password === null) return;

  setToolButtons(false);
  showBar(0);
  showPhase(t('tools.formatFormatting'), '');
  logTools(fill(t('tools.formatStarting'), { fs: label }), 'info');
  try {
    const result = await invoke('format_disk', {
      diskId: disk.id, filesystem, name, scheme, password, encrypted,
      encryptionPassword: encrypted ? encryptionPassword : null,
    });
    succeeded(result, t('tools.formatComplete'));
    $('format-encryption-password').value = '';
    sendNotification(t('notifications.formatComplete'), t('notifications.formatSuccess'));
  } catch (error) {
    failed(t('messages.error'), error, t('tools.formatError'));
  }
  settle();
}

// ---------------------------------------------------------------- repair

async function repairDrive() {
  const disk = toolsState.selectedToolsDisk;
  if (!disk) return;
  const password = await authorise(disk, null, 'tools.repairAdminPrompt', 'tools.repairCancelled');
  if (password === null) return;

  setToolButtons(false);
  logTools(t('tools.repairStarting'), 'info');
  showPhase(t('tools.repairRepairing'), '');
  try {
    const result = String(await invoke('repair_disk', { diskId: disk.id, password }));
    // Each repaired target's line ends in ": OK".
    succeeded(result, t(result.includes('OK') ? 'tools.repairNoErrors' : 'tools.repairComplete'));
  } catch (error) {
    failed(t('tools.repairError'), error, t('tools.repairError'));
  }
  settle();
}

// ---------------------------------------------------------------- secure erase

// The erase's own cancellation between passes and the script runner's both say so
// in their text.
const isCancellation = (text) => text.includes('abgebrochen') || text.includes('cancelled');

function showEraseCancel(shown) {
  const cancel = $('cancel-erase-btn');
  cancel.classList.toggle('hidden', !shown);
  cancel.disabled = !shown;
}

async function eraseDrive() {
  const disk = toolsState.selectedToolsDisk;
  if (!disk) return;
  const level = document.querySelector('input[name="erase-level"]:checked').value;
  const method = t(ERASE_LEVELS[level].name);
  const confirmation = [`⚠️ ${t('tools.eraseWarning')}`,
    fill(t('tools.eraseConfirmMsg'), { name: isolate(disk.name), method }), t('tools.eraseConfirmYes')];
  const password = await authorise(disk, confirmation, 'tools.eraseAdminPrompt', 'tools.eraseCancelled');
  if (password === null) return;

  setToolButtons(false);
  showEraseCancel(true);
  showBar(0);
  showPhase(t('tools.eraseErasing'), '');
  logTools(fill(t('tools.eraseStarting'), { method }), 'info');
  logTools(t('tools.eraseTimeWarning'), 'warning');
  try {
    const result = await invoke('secure_erase', { diskId: disk.id, level: Number.parseInt(level, 10), password });
    succeeded(result, t('tools.eraseComplete'));
    sendNotification(t('notifications.eraseComplete'), t('notifications.eraseSuccess'));
  } catch (error) {
    const text = String(error);
    if (isCancellation(text)) {
      logTools(t('tools.eraseCancelled'), 'warning');
      showPhase(t('tools.eraseAborted'), 'warning');
      showBar(0);
    } else {
      failed(t('messages.error'), text, t('tools.formatError'));
    }
  }
  settle();
  showEraseCancel(false);
}

// The erase ends through its own command's reply.
async function cancelErase() {
  logTools(`${t('messages.cancelled')}...`, 'warning');
  $('cancel-erase-btn').disabled = true;
  try {
    await invoke('cancel_tools');
  } catch (error) {
    logTools(`${t('messages.error')}: ${error}`, 'error');
  }
}

// ---------------------------------------------------------------- boot check

const mark = (value) => (value ? '✓' : '✗');

// The boot type is the backend's text and goes into the markup escaped; so do the
// labels, though they are the page's own.
function bootDetails(result) {
  const items = [
    ['tools.bootMbrSig', result.has_mbr],
    ['tools.bootGpt', result.has_gpt],
    ['tools.bootEfiPart', result.has_efi],
    ['tools.bootFlag', result.has_bootable_flag],
  ];
  if (result.is_iso) items.push(['tools.bootIso9660', true], ['tools.bootElTorito', result.has_el_torito]);
  const [style, verdict] = result.bootable
    ? ['bootable', `✓ ${t('tools.bootBootable')}`]
    : ['not-bootable', `✗ ${t('tools.bootNotBootable')}`];
  const list = items.map(([key, value]) => `<li>${escapeHtml(t(key))}: ${mark(value)}</li>`).join('');
  return `<div class="bootcheck-details">`
    + `<div class="bootcheck-status ${style}">${escapeHtml(verdict)}</div>`
    + `<div class="bootcheck-type">${escapeHtml(result.boot_type)}</div>`
    + `<ul class="bootcheck-info">${list}</ul>`
    + `</div>`;
}

// Not an operation of the shared progress area: the tool buttons stay enabled.
async function checkBoot() {
  const disk = toolsState.selectedToolsDisk;
  if (!disk) return;
  const password = await authorise(disk, null, 'tools.bootAdminPrompt', 'tools.bootCancelled');
  if (password === null) return;

  const box = $('bootcheck-result');
  logTools(`${t('tools.bootStarting')} ${isolate(disk.name)}...`, 'info');
  box.classList.add('hidden');
  try {
    const result = await invoke('check_bootable', { diskId: disk.id, password });
    box.innerHTML = bootDetails(result);
    box.classList.remove('hidden');
    logTools(`${t('tools.bootAnalysis')}: ${result.boot_type}`, result.bootable ? 'success' : 'warning');
  } catch (error) {
    logTools(`${t('tools.bootError')}: ${error}`, 'error');
    box.innerHTML = `<div class="bootcheck-error">${escapeHtml(`${t('messages.error')}: ${error}`)}</div>`;
    box.classList.remove('hidden');
  }
}

// ---------------------------------------------------------------- wiring

// The list itself is first loaded on the tab's first visit, not at start-up.
export function wireToolsTab() {
  onDriveListReload($('tools-disk-select'), dropChosenDrive);
  $('tools-disk-select').addEventListener('change', chooseDrive);
  $('refresh-tools-disks').addEventListener('click', reloadToolsDisks);
  $('format-filesystem').addEventListener('change', updateEncryptionVisibility);
  $('format-encrypted').addEventListener('change', showEncryptionPassword);
  $('format-btn').addEventListener('click', formatDrive);
  $('repair-btn').addEventListener('click', repairDrive);
  $('secure-erase-btn').addEventListener('click', eraseDrive);
  $('cancel-erase-btn').addEventListener('click', cancelErase);
  $('bootcheck-btn').addEventListener('click', checkBoot);
  updateEncryptionVisibility();
}
