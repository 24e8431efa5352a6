// The diagnose tab: a drive (which also loads its SMART panel), one of five test
// modes, the confirmation where a test writes, the administrator password where it
// needs root, then the test's command. The backend's "diagnose_progress" events come
// here (backend-events.mjs routes them) and draw the running test; the reply gives
// the figures, the summary, the details and a notification, a rejection resets the tab.
//
//   mode      command                 arguments                          writes          password
//   surface   diagnose_surface_scan   {diskId, sampled: false, password}  no              yes
//   sample    diagnose_surface_scan   {diskId, sampled: true, password}   no              yes
//   f3        diagnose_f3             {diskId, volumeId, volumeUuid}      free space      no
//   full      diagnose_full_test      {diskId, password}                  whole drive     yes
//   speed     diagnose_speed_test     {diskId, profile, password}         whole drive     yes
//
// A cancelled test ends in a rejection too; the tab's own flag tells it apart.
import { $, clickIfEnabled, setPhase } from './page-state.mjs';
import { calculateEta, fill, formatCount, isolate, t } from './text.mjs';
import { invoke, sendNotification, setDockProgress } from './shell.mjs';
import { logDiagnose } from './logs.mjs';
import { requestConfirm, requestPassword } from './dialogs.mjs';
import { loadDisks, loadDisksSilent, onDriveListReload, showDiskInfo } from './drives.mjs';
import { diagnosticProgress, diagnosticSummary, renderDiagnosticDetails } from './diagnostic-report.mjs';
import { loadSmartData, resetSmartDisplay } from './smart-panel.mjs';

// The tab's state; only this module writes it (the page tests read and preset it).
export const diagnoseState = {
  selectedDiagnoseDisk: null,
  isDiagnosing: false,
  diagnoseCancelled: false,
  diagnoseStartTime: null,
  // Counted up by every F3 volume request and every reload of the drive list; a
  // reply to an older request is dropped.
  f3VolumeRequest: 0,
};

const DESTRUCTIVE = new Set(['full', 'speed']);

// The mode's name in the log line that starts a test.
const MODE_NAMES = {
  surface: () => 'Surface Scan',
  sample: () => t('diagnose.sampleLabel'),
  f3: () => t('diagnose.f3Label'),
  full: () => t('diagnose.fullTest'),
  speed: () => t('diagnose.speedTest'),
};

const GIB = 1073741824;

const BUSY_CONTROLS = () => [
  ...document.querySelectorAll('input[name="diagnose-mode"]'),
  $('diagnose-disk-select'), $('refresh-diagnose-disks'), $('f3-volume-select'), $('refresh-f3-volumes'),
  $('speed-profile'),
];

const currentMode = () => document.querySelector('input[name="diagnose-mode"]:checked')?.value ?? 'surface';

// ---------------------------------------------------------------- display

// The only writers of the phase line and the bar. Without a style the phase line
// keeps its look.
const showPhase = (text, style) => setPhase($('diagnose-phase'), text, style);

function showBar(percent, eta) {
  $('diagnose-progress-fill').style.width = `${percent}%`;
  $('diagnose-progress-text').textContent = `${percent}%`;
  $('diagnose-eta').textContent = eta;
}

function setSummaryBadge(text, style) {
  const badge = $('stats-summary-badge');
  if (text === null) {
    badge.classList.add('hidden');
    return;
  }
  badge.textContent = text;
  badge.className = `status-badge ${style}`;
}

function showDetails(markup) {
  const section = $('diagnose-details');
  section.innerHTML = markup;
  section.classList.toggle('hidden', markup === '');
}

// Speeds of 0 keep the figure that is on display.
function showSpeed(id, value) {
  if (typeof value === 'number' && value > 0) $(id).textContent = `${value.toFixed(1)} MiB/s`;
}

// The four figures of a progress payload or a result record.
function showDiagnoseFigures(record) {
  $('stat-sectors-checked').textContent = formatCount(record.sectors_checked);
  $('stat-errors-found').textContent = formatCount(record.errors_found);
  showSpeed('stat-read-speed', record.read_speed_mbps);
  showSpeed('stat-write-speed', record.write_speed_mbps);
}

// The four figures as a page without a test shows them.
function resetDiagnoseFigures() {
  $('stat-sectors-checked').textContent = '0';
  $('stat-errors-found').textContent = '0';
  $('stat-read-speed').textContent = '-';
  $('stat-write-speed').textContent = '-';
}

function setBusy(busy) {
  for (const control of BUSY_CONTROLS()) control.disabled = busy;
}

export function updateDiagnoseButton() {
  const mode = document.querySelector('input[name="diagnose-mode"]:checked');
  const volumeChosen = $('f3-volume-select').value !== '';
  $('diagnose-btn').disabled = !(
    diagnoseState.selectedDiagnoseDisk && !diagnoseState.isDiagnosing && (!mode || mode.value !== 'f3' || volumeChosen)
  );
}

// A "diagnose_progress" payload; the details' own remaining time wins, even when
// empty, over the page's estimate.
export function showDiagnoseProgress(payload) {
  const { percent } = payload;
  const { status, eta } = diagnosticProgress(payload, t);
  showBar(percent, eta ?? calculateEta(diagnoseState.diagnoseStartTime, percent));
  showPhase(status);
  setDockProgress(percent, 'normal');
  showDiagnoseFigures(payload);
}

// ---------------------------------------------------------------- F3 volumes

function entry(value, text) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  return option;
}

function volumeLabel(volume) {
  const free = (Number(volume.free_bytes) || 0) / GIB;
  return `${isolate(volume.name)} · ${isolate(volume.mount_point)} · ${free.toFixed(1)} GiB ${t('diagnose.f3Free')}`;
}

// Replies can come out of order: only the answer to the newest request for the
// drive still chosen fills the list.
export async function refreshF3Volumes() {
  diagnoseState.f3VolumeRequest += 1;
  const request = diagnoseState.f3VolumeRequest;
  const disk = diagnoseState.selectedDiagnoseDisk;
  const select = $('f3-volume-select');
  select.replaceChildren(entry('', t(disk ? 'messages.loading' : 'diagnose.f3SelectVolume')));
  updateDiagnoseButton();
  if (!disk || currentMode() !== 'f3') return;

  const current = () => request === diagnoseState.f3VolumeRequest && diagnoseState.selectedDiagnoseDisk === disk;
  let volumes;
  try {
    volumes = await invoke('list_f3_volumes', { diskId: disk.id });
  } catch (error) {
    if (!current()) return;
    select.replaceChildren(entry('', t('diagnose.f3NoVolume')));
    logDiagnose(String(error), 'error');
    updateDiagnoseButton();
    return;
  }
  if (!current()) return;
  const list = Array.isArray(volumes) ? volumes : [];
  select.replaceChildren(
    entry('', t(list.length === 0 ? 'diagnose.f3NoVolume' : 'diagnose.f3SelectVolume')),
    ...list.map((volume) => entry(JSON.stringify(volume), volumeLabel(volume))),
  );
  if (list.length === 1) select.selectedIndex = 1;
  updateDiagnoseButton();
}

// ---------------------------------------------------------------- choices

async function chooseDrive() {
  showDetails('');
  const value = $('diagnose-disk-select').value;
  if (value) {
    const disk = JSON.parse(value);
    diagnoseState.selectedDiagnoseDisk = disk;
    setDockProgress(0, 'none');
    showBar(0, '');
    showPhase('', '');
    resetDiagnoseFigures();
    setSummaryBadge(null);
    // A later choice (or a reload) while a reply is on its way takes over.
    await showDiskInfo(disk.id, $('diagnose-disk-info'), logDiagnose);
    if (diagnoseState.selectedDiagnoseDisk !== disk) return;
    logDiagnose(fill(t('diagnose.usbSelected'), { name: isolate(disk.name), size: disk.size }), 'info');
    await loadSmartData(disk.id);
    if (diagnoseState.selectedDiagnoseDisk !== disk) return;
  } else {
    diagnoseState.selectedDiagnoseDisk = null;
    $('diagnose-disk-info').classList.remove('visible');
    resetSmartDisplay();
  }
  await refreshF3Volumes();
  updateDiagnoseButton();
}

function setLabelKey(element, key) {
  element.setAttribute('data-i18n', key);
  element.textContent = t(key);
}

function chooseMode() {
  const mode = currentMode();
  setLabelKey($('stat-checked-label'), mode === 'f3' ? 'diagnose.f3BlocksChecked' : 'diagnose.sectorsChecked');
  $('speed-profile-options').classList.toggle('hidden', mode !== 'speed');
  $('f3-options').classList.toggle('hidden', mode !== 'f3');
  $('diagnose-warning').classList.toggle('hidden', !DESTRUCTIVE.has(mode));
  refreshF3Volumes();
}

function chooseProfile() {
  const detailed = $('speed-profile').value === 'detailed';
  setLabelKey($('speed-profile-note'), detailed ? 'diagnose.detailedCaveat' : 'diagnose.quickCaveat');
}

export function reloadDiagnoseDisks() {
  return loadDisks($('diagnose-disk-select'), $('diagnose-disk-info'), logDiagnose);
}

// A reload of the drive list: skipped while a test runs; otherwise the chosen drive
// and a pending volume list go. The SMART panel keeps what it shows.
function listReloading() {
  if (diagnoseState.isDiagnosing) return false;
  diagnoseState.selectedDiagnoseDisk = null;
  diagnoseState.f3VolumeRequest += 1;
  $('f3-volume-select').replaceChildren();
  updateDiagnoseButton();
  return true;
}

// The idle look, then the list reloaded (with its log line unless silent).
export function resetDiagnoseState(silent) {
  showPhase('');
  resetDiagnoseFigures();
  diagnoseState.isDiagnosing = false;
  diagnoseState.diagnoseStartTime = null;
  showBar(0, '');
  $('cancel-diagnose-btn').disabled = true;
  setDockProgress(0, 'none');
  updateDiagnoseButton();
  return silent ? loadDisksSilent($('diagnose-disk-select'), $('diagnose-disk-info')) : reloadDiagnoseDisks();
}

// ---------------------------------------------------------------- the test

// The user's go-ahead: the F3 notice or the destruction warning, then the password
// where root is needed. Gives {password} (null for F3), or null when the user
// declined, with the decline logged as the mode asks.
async function authorise(mode, disk, volume) {
  if (mode === 'f3') {
    const message = `${isolate(volume.name)} · ${isolate(volume.mount_point)}\n\n${t('diagnose.f3Confirm')}`;
    if (!(await requestConfirm(t('diagnose.f3Label'), message, t('diagnose.startTest'), t('dialogs.cancel')))) return null;
    return { password: null };
  }
  if (DESTRUCTIVE.has(mode)) {
    const message = fill(t('diagnose.confirmDeleteMsg'), { name: isolate(disk.name), id: disk.id });
    if (!(await requestConfirm(t('diagnose.warningTitle'), message, t('diagnose.confirmDeleteYes'), t('dialogs.cancel')))) {
      logDiagnose(t('diagnose.testCancelled'), 'warning');
      return null;
    }
  }
  try {
    return { password: await requestPassword(`${t('dialogs.adminPasswordPrompt')}\n\n${t('dialogs.enterPassword')}:`) };
  } catch (refused) {
    logDiagnose(t('diagnose.passwordCancelled'), 'warning');
    return null;
  }
}

function command(mode, disk, volume, password) {
  switch (mode) {
    case 'f3':
      return ['diagnose_f3', { diskId: disk.id, volumeId: volume.id, volumeUuid: volume.uuid }];
    case 'full':
      return ['diagnose_full_test', { diskId: disk.id, password }];
    case 'speed':
      return ['diagnose_speed_test', { diskId: disk.id, profile: $('speed-profile').value, password }];
    default:
      return ['diagnose_surface_scan', { diskId: disk.id, sampled: mode === 'sample', password }];
  }
}

function enterRunningState() {
  diagnoseState.isDiagnosing = true;
  setBusy(true);
  diagnoseState.diagnoseCancelled = false;
  diagnoseState.diagnoseStartTime = Date.now();
  $('diagnose-btn').disabled = true;
  $('cancel-diagnose-btn').disabled = false;
  showBar(0, '');
  resetDiagnoseFigures();
  setSummaryBadge(null);
  showDetails('');
}

// Sampled, speed and F3 results and recovered read errors say what they did not
// prove: their summary stands in the badge instead of a plain OK.
function isScoped(details) {
  if (!details) return false;
  return details.sampled === true || details.kind === 'speed' || details.kind === 'f3'
    || Number(details.retry_count) > 0;
}

function finishReply(result) {
  const summary = diagnosticSummary(result, t);
  showDetails(renderDiagnosticDetails(result, t));
  if (result.success === true) {
    logDiagnose(`✓ ${summary}`, 'success');
    showPhase(summary, 'success');
    if (isScoped(result.details)) setSummaryBadge(summary, 'warning');
    else setSummaryBadge('✓ OK', 'passed');
    sendNotification(t('notifications.diagnoseComplete'), summary);
  } else {
    const detected = `✗ ${t('diagnose.errorsDetected')}`;
    logDiagnose(`✗ ${summary}`, 'error');
    showPhase(detected, 'error');
    sendNotification(t('notifications.diagnoseComplete'), t('notifications.diagnoseFailed'));
    setSummaryBadge(detected, 'failed');
  }
  showDiagnoseFigures(result);
  showBar(100, '');
  setDockProgress(0, 'none');
  diagnoseState.isDiagnosing = false;
  $('cancel-diagnose-btn').disabled = true;
  reloadDiagnoseDisks();
}

function finishRejection(error) {
  resetDiagnoseState(true);
  if (diagnoseState.diagnoseCancelled) {
    logDiagnose(`✗ ${t('diagnose.testCancelled')}: ${error}`, 'warning');
    showPhase(t('messages.cancelled'), 'error');
  } else {
    logDiagnose(fill(t('diagnose.error'), { error }), 'error');
    showPhase(`${t('messages.error')}!`, 'error');
  }
}

async function startDiagnose() {
  const disk = diagnoseState.selectedDiagnoseDisk;
  if (!disk || diagnoseState.isDiagnosing) return;
  const mode = currentMode();
  let volume = null;
  if (mode === 'f3') {
    const value = $('f3-volume-select').value;
    if (!value) return;
    volume = JSON.parse(value);
  }
  const go = await authorise(mode, disk, volume);
  if (!go) return;
  // A reload while a dialog was open dropped the drive the user answered for, and
  // another start may have begun meanwhile: nothing runs then.
  if (diagnoseState.selectedDiagnoseDisk !== disk || diagnoseState.isDiagnosing) {
    logDiagnose(t('diagnose.testCancelled'), 'warning');
    return;
  }

  enterRunningState();
  logDiagnose(fill(t('diagnose.startingTest'), { mode: MODE_NAMES[mode]() }), 'info');
  showPhase(t('messages.loading'), '');
  logDiagnose(fill(t('diagnose.callingTest'), { mode }), 'info');
  const [name, args] = command(mode, disk, volume, go.password);
  try {
    if (mode === 'full') logDiagnose(t('diagnose.invokingFullTest'), 'info');
    const result = await invoke(name, args);
    if (mode === 'full') logDiagnose(t('diagnose.fullTestReturned'), 'info');
    finishReply(result && typeof result === 'object' ? result : {});
  } catch (error) {
    finishRejection(error);
  }
  setBusy(false);
  if (mode === 'f3') refreshF3Volumes();
}

async function cancelDiagnose() {
  diagnoseState.diagnoseCancelled = true;
  $('cancel-diagnose-btn').disabled = true;
  try {
    await invoke('cancel_diagnose');
    logDiagnose(t('diagnose.cancelling'), 'warning');
  } catch (error) {
    logDiagnose(fill(t('diagnose.cancelError'), { error }), 'error');
  }
}

// ---------------------------------------------------------------- wiring

// The menu's items of this tab, as the matching clicks.
export const menuStartDiagnose = () => clickIfEnabled('diagnose-btn');
export const menuCancelDiagnose = () => clickIfEnabled('cancel-diagnose-btn');

// The list itself is loaded at start-up, with the other two tabs' lists.
export function wireDiagnoseTab() {
  onDriveListReload($('diagnose-disk-select'), listReloading);
  $('diagnose-disk-select').addEventListener('change', chooseDrive);
  $('refresh-diagnose-disks').addEventListener('click', reloadDiagnoseDisks);
  for (const radio of document.querySelectorAll('input[name="diagnose-mode"]')) {
    radio.addEventListener('change', chooseMode);
  }
  $('speed-profile').addEventListener('change', chooseProfile);
  $('f3-volume-select').addEventListener('change', updateDiagnoseButton);
  $('refresh-f3-volumes').addEventListener('click', refreshF3Volumes);
  $('diagnose-btn').addEventListener('click', startDiagnose);
  $('cancel-diagnose-btn').addEventListener('click', cancelDiagnose);
}
