// Entry module of the main page: the start-up order, the tab bar and the
// collapsible sections. The shared services live in their own modules:
//
//   page-state.mjs    $, clickIfEnabled, setPhase (no tab state: each tab owns its own)
//   text.mjs          t, fill, escapeHtml, formatBytes, formatBytesExact, formatEta, calculateEta
//   shell.mjs         invoke, listen, fileDialogs, sendNotification, setDockProgress
//   logs.mjs          appendLog, logBurn, logBackup, logDiagnose, logTools, logForensic
//   dialogs.mjs       requestConfirm, requestPassword
//   drives.mjs        the drive lists: loadDisks, loadDisksSilent, showDiskInfo, and
//                     onDriveListReload, through which each tab hears of its list's reload
//   recent-files.mjs  getRecentIsoFiles, addRecentIsoFile, updateRecentFilesDropdown
//   drops.mjs         the window's drag-and-drop events; a dropped image goes to the write tab
//   dependency-banner.mjs  checkAndShowDependencies, copyToClipboard
//   updates.mjs       checkForUpdates, showUpdateMessage, askToInstallUpdate
//   window-geometry.mjs  initWindowStateTracking, saveWindowState
//   backend-events.mjs  the backend's events and menu actions, each routed to the tab
//                       that owns it
//   diagnostic-report.mjs  summary, details and progress texts of a diagnostic run
//   forensic-report.mjs    the forensic report view, fed with the helpers below, and
//                          the two export documents
//   forensic-tab.mjs       the forensic tab's drive, run and result; its export
//                          buttons are wired here, beside the renderer
//   smart-panel.mjs   the diagnose tab's SMART panel (loadSmartData, resetSmartDisplay)
//
// A tab lives in a module of its own (write-tab, backup-tab, diagnose-tab, tools-tab,
// forensic-tab) that owns its state, its elements and its rules, and exports one
// wiring function, called at start-up step 5.
import { $ } from './page-state.mjs';
import { escapeHtml, fill, formatBytes, formatBytesExact, isolate, isolateHtml, t } from './text.mjs';
import { connectShell, fileDialogs, invoke } from './shell.mjs';
import { logBackup, logBurn, logDiagnose, logForensic, logTools } from './logs.mjs';
import { setupDialogs } from './dialogs.mjs';
import { loadDisks, loadDisksSilent } from './drives.mjs';
import { updateRecentFilesDropdown } from './recent-files.mjs';
import { setupDragDrop } from './drops.mjs';
import { registerBackendListeners } from './backend-events.mjs';
import { wireWriteTab } from './write-tab.mjs';
import { wireBackupTab } from './backup-tab.mjs';
import { checkParagonDrivers, wireToolsTab } from './tools-tab.mjs';
import { wireDiagnoseTab } from './diagnose-tab.mjs';
import { checkAndShowDependencies } from './dependency-banner.mjs';
import { checkForUpdates } from './updates.mjs';
import { initWindowStateTracking } from './window-geometry.mjs';
import {
  buildForensicJsonExport, createForensicRenderer, forensicRow, standaloneReport,
} from './forensic-report.mjs';
import { storedForensicReport, wireForensicTab } from './forensic-tab.mjs';

const i18n = window.i18n;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A section is open while it has `expanded`; its content is shown and hidden with it.
export function setupCollapsible(header, content, section) {
  header.addEventListener('click', () => {
    const open = !section.classList.contains('expanded');
    section.classList.toggle('expanded', open);
    content.classList.toggle('hidden', !open);
  });
}

// The one-time note on the SMART tool, on the first visit of the diagnose tab. A
// failed check is not retried.
async function noteSmartctl() {
  let installed;
  try {
    installed = await invoke('check_smartctl_installed');
  } catch (error) {
    return;
  }
  if (installed) {
    logDiagnose(t('diagnose.smartDetected'), 'success');
  } else {
    logDiagnose(t('diagnose.smartTip'), 'info');
    logDiagnose(t('diagnose.smartInstall'), 'warning');
    logDiagnose(t('diagnose.smartNote'), 'info');
  }
}

// What a switch to a tab does besides showing it, on its first visit and on every
// later one. The write, backup and diagnose lists are never reloaded by a switch.
const TAB_VISITS = {
  diagnose: { first: noteSmartctl },
  tools: {
    first: async () => {
      loadDisks($('tools-disk-select'), $('tools-disk-info'), logTools);
      await checkParagonDrivers();
    },
    later: () => loadDisksSilent($('tools-disk-select'), $('tools-disk-info')),
  },
  forensic: {
    first: () => loadDisks($('forensic-disk-select'), null, logForensic),
    later: () => loadDisksSilent($('forensic-disk-select'), null),
  },
};
const visitedTabs = new Set();

function switchTab(button) {
  const tab = button.dataset.tab;
  for (const element of document.querySelectorAll('.tab-btn, .tab-content')) element.classList.remove('active');
  button.classList.add('active');
  $(`${tab}-tab`).classList.add('active');

  const visits = TAB_VISITS[tab] || {};
  const visit = visitedTabs.has(tab) ? visits.later : visits.first;
  visitedTabs.add(tab);
  if (visit) visit();
}

function setupTabs() {
  for (const button of document.querySelectorAll('.tab-btn')) {
    button.addEventListener('click', () => switchTab(button));
  }
}

// ---- helpers of the forensic report view ----

// Partition type GUIDs (upper case) to the names the report shows.
export const GPT_TYPE_NAMES = Object.freeze({
  'C12A7328-F81F-11D2-BA4B-00A0C93EC93B': 'EFI System Partition',
  '7C3457EF-0000-11AA-AA11-00306543ECAC': 'Apple APFS Container',
  '48465300-0000-11AA-AA11-00306543ECAC': 'Apple HFS+',
  '426F6F74-0000-11AA-AA11-00306543ECAC': 'Apple Boot (Recovery)',
  '53746F72-6167-11AA-AA11-00306543ECAC': 'Apple Core Storage',
  'EBD0A0A2-B9E5-4433-87C0-68B6B72699C7': 'Microsoft Basic Data',
  'E3C9E316-0B5C-4DB8-817D-F92DF00215AE': 'Microsoft Reserved',
  'DE94BBA4-06D1-4D40-A16A-BFD50179D6AC': 'Windows Recovery',
  '0FC63DAF-8483-4772-8E79-3D69D8477DE4': 'Linux Filesystem',
  '0657FD6D-A4AB-43C4-84E5-0933C84B4F4F': 'Linux Swap',
  'E6D6D379-F507-44C2-A23C-238F2A3DF928': 'Linux LVM',
  '21686148-6449-6E6F-744E-656564454649': 'BIOS Boot',
  '024DEE41-33E7-11D3-9D69-0008C781F39F': 'MBR Partition Scheme',
});

// The codes of `analysis_quality.limitations` to their language keys.
export const LIMITATION_KEYS = Object.freeze({
  smart_unavailable: 'tools.limitSmartUnavailable',
  filesystem_metadata_unavailable: 'tools.limitFilesystemMetadata',
  filesystem_scan_incomplete: 'tools.scanIncomplete',
});

// Labels of the keyed sections (special structures, hardware, controller, storage).
export const FORENSIC_FIELD_KEYS = Object.freeze({
  exact_size_bytes: 'tools.fieldExactSize',
  preferred_block_size: 'tools.fieldPreferredBlockSize',
  physical_block_size: 'tools.fieldPhysicalBlockSize',
  hardware_removable: 'tools.fieldRemovable',
  ejectable: 'tools.fieldEjectable',
  is_whole_disk: 'tools.fieldWholeDisk',
  storage_name: 'tools.fieldStorageName',
  size_in_bytes: 'tools.fieldVolumeSize',
  free_space_in_bytes: 'tools.fieldFreeSpace',
  writable: 'tools.fieldWritable',
  ignore_ownership: 'tools.fieldIgnoreOwnership',
  host_controller: 'tools.fieldHostController',
  pci_vendor_id: 'tools.fieldPciVendorId',
  pci_device_id: 'tools.fieldPciDeviceId',
  pci_revision_id: 'tools.fieldPciRevisionId',
  usb_bus: 'tools.fieldUsbBus',
  special_partitions: 'tools.fieldSpecialPartitions',
  has_windows_recovery: 'tools.fieldWindowsRecovery',
});

// Keys and codes come from the report: only a table's own rows count, so a key
// such as "constructor" finds nothing.
const tableRow = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

export function forensicValue(value, fallback = '—') {
  if (value === undefined || value === null || value === '' || value === 'Not applicable') return fallback;
  if (value === true) return t('forensic.yes');
  if (value === false) return t('forensic.no');
  return String(value);
}

// Label and value are raw texts (a label may be a key of the report); the row
// escapes and isolates both.
export function forensicItem(label, value, options = {}) {
  return forensicRow(`${isolateHtml(label)}:`, isolateHtml(forensicValue(value)), options);
}

export function formatBool(value) {
  return value === true ? `✓ ${t('forensic.yes')}` : `✗ ${t('forensic.no')}`;
}

// 110 and 14 read "110 (14 user, 96 system/index)"; anything else is the total as given.
export function formatCountBreakdown(total, user) {
  const finite = (value) => typeof value === 'number' && Number.isFinite(value);
  if (!finite(total) || !finite(user) || user > total || total - user <= 0) return total;
  return `${total} (${user} ${t('tools.forensicUserData')}, ${total - user} ${t('tools.forensicSystemData')})`;
}

export function translateLimitation(code) {
  const key = tableRow(LIMITATION_KEYS, code);
  return key === undefined ? code : t(key);
}

export function fieldLabel(key) {
  const languageKey = tableRow(FORENSIC_FIELD_KEYS, key);
  if (languageKey !== undefined) {
    const text = t(languageKey);
    if (text !== languageKey) return text;
  }
  return String(key).replaceAll('_', ' ');
}

// `gpt_partitions` of the boot probe: "index:name:GUID" entries joined by ";",
// "-" for a nameless entry, "none" without a used entry. One line per entry, each
// text of the entry isolated (the type's name only where the table has none).
export function formatGptPartitions(text) {
  if (typeof text !== 'string' || text === 'none') return [];
  return text.split(';').filter((entry) => entry !== '').map((entry) => {
    const [index, name = '', guid = ''] = entry.split(':');
    const known = tableRow(GPT_TYPE_NAMES, guid.toUpperCase());
    const typeName = known ?? guid.toUpperCase();
    const shownType = known ?? (typeName === '' ? '' : isolate(typeName));
    const named = name !== '' && name !== '-';
    let line = `${index === '' ? '?' : isolate(index)}: ${named ? isolate(name) : shownType}`;
    if (named && typeName !== '' && typeName !== name) line += ` — ${shownType}`;
    return line;
  });
}

export const renderForensicReport = createForensicRenderer({
  t, escapeHtml, isolateHtml, formatBytes, formatBytesExact, forensicValue, forensicItem, formatCountBreakdown,
  formatGptPartitions, fieldLabel, formatBool, translateLimitation,
});

// ---- the forensic exports ----

// The disk's name in export file names and the HTML title: "disk4" from the
// report's identifier or device node.
export function forensicDeviceName(report, fallback) {
  const info = report?.disk_info !== null && typeof report?.disk_info === 'object' ? report.disk_info : {};
  const named = (value) => (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value));
  const value = [info.device_id, info.device_node, report?.disk_id].find(named);
  const name = value === undefined ? '' : String(value).replace('/dev/', '').trim();
  return name === '' ? fallback : name;
}

const STYLESHEET_UNAVAILABLE = 'Forensic stylesheet unavailable';

// Rendered anew in the current language, with the page's own report style sheet.
export async function generateForensicHtmlReport(report) {
  let response;
  try {
    response = await fetch('/forensic.css', { cache: 'no-store' });
  } catch (error) {
    throw new Error(STYLESHEET_UNAVAILABLE);
  }
  if (!response.ok) throw new Error(STYLESHEET_UNAVAILABLE);
  return standaloneReport({
    result: report,
    render: renderForensicReport,
    styles: await response.text(),
    title: `${t('forensic.reportTitle')} - ${isolate(forensicDeviceName(report, 'USB'))}`,
    language: i18n.currentLang,
  });
}

const errorText = (error) => (error instanceof Error ? error.message : String(error));

// The user picks the file; the shell's dialog asks before it replaces one, and
// write_text_file then truncates it. Gives the chosen path once written, or null
// when the user cancelled or no report is stored any more.
async function exportForensicReport(extension, filter, build) {
  const stored = storedForensicReport();
  if (!stored) return null;
  const defaultPath = `forensic-report-${forensicDeviceName(stored, 'usb')}.${extension}`;
  try {
    const path = await fileDialogs().save({ defaultPath, filters: [filter] });
    const report = storedForensicReport();
    if (!path || !report) return null;
    await invoke('write_text_file', { path, content: await build(report) });
    return path;
  } catch (error) {
    logForensic(fill(t('forensic.exportError'), { error: errorText(error) }), 'error');
    return null;
  }
}

let jsonLabelTimer = null;

// The normal label follows language changes through its marked text.
function restoreJsonLabel() {
  const label = document.createElement('span');
  label.setAttribute('data-i18n', 'forensic.saveJson');
  label.textContent = t('forensic.saveJson');
  $('copy-forensic-btn').replaceChildren('💾 ', label);
}

export async function saveForensicJson() {
  const path = await exportForensicReport('json', { name: 'JSON', extensions: ['json'] },
    (report) => JSON.stringify(buildForensicJsonExport(report, i18n.currentLang), null, 2));
  if (path === null) return;
  $('copy-forensic-btn').textContent = `✓ ${t('messages.success')}`;
  clearTimeout(jsonLabelTimer);
  jsonLabelTimer = setTimeout(restoreJsonLabel, 2000);
  logForensic(fill(t('tools.forensicReportCopied'), { path: isolate(path) }), 'success');
}

export async function saveForensicHtml() {
  const path = await exportForensicReport('html', { name: 'HTML', extensions: ['html'] }, generateForensicHtmlReport);
  if (path !== null) logForensic(fill(t('forensic.reportSaved'), { path: isolate(path) }), 'success');
}

// The shell holds the main window back until the page looks as it will settle; it
// shows the page's background until the page's first frame is drawn. A refused word
// changes nothing (the shell then shows the window on its own).
function showWindow() {
  const api = window.__QUELMOR__;
  const ready = api && api.window && api.window.ready;
  if (typeof ready !== 'function') return;
  ready({ background: getComputedStyle(document.body).backgroundColor }).catch(() => {});
}

async function start() {
  // 1. Language, table, theme and native menu, then the marked texts; now the
  //    window may show.
  await i18n.init();
  i18n.applyTranslations();
  showWindow();

  // 2. The shell finishes its own start.
  await pause(100);

  // 3. Handles to the shell's API object.
  connectShell();

  // 4. The dependency check, not awaited, and a little later the silent update check.
  checkAndShowDependencies();
  setTimeout(() => checkForUpdates({ interactive: false }), 1500);

  // 5. Elements, dialogs, sections, tabs, drops, recent files; then each tab's
  //    wiring function and the backend's event listeners.
  setupDialogs();
  setupCollapsible($('smart-header'), $('smart-content'), $('smart-section'));
  setupCollapsible($('stats-header'), $('stats-content'), $('diagnose-stats-section'));
  setupTabs();
  await setupDragDrop();
  updateRecentFilesDropdown();
  wireWriteTab();
  wireBackupTab();
  wireDiagnoseTab();
  wireToolsTab();
  wireForensicTab(renderForensicReport);
  $('copy-forensic-btn').addEventListener('click', saveForensicJson);
  $('export-html-btn').addEventListener('click', saveForensicHtml);
  await registerBackendListeners();

  // 6. Ready lines and the three drive lists, loaded side by side; last, the
  //    window geometry is followed.
  logBurn(t('logs.appReady'), 'info');
  logBackup(t('logs.backupReady'), 'info');
  logDiagnose(t('diagnose.ready'), 'info');
  loadDisks($('burn-disk-select'), $('burn-disk-info'), logBurn);
  loadDisks($('backup-disk-select'), $('backup-disk-info'), logBackup);
  loadDisks($('diagnose-disk-select'), $('diagnose-disk-info'), logDiagnose);
  await initWindowStateTracking();
}

start().catch((error) => console.error('Start-up failed:', error));
