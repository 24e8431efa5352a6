// Entry module of the main page: the start-up order, the tab bar and the
// collapsible sections. The shared services live in their own modules:
//
//   page-state.mjs    state (chosen drives, running flags, start times, operation id), $
//   text.mjs          t, fill, escapeHtml, formatBytes, formatBytesExact, formatEta, calculateEta
//   shell.mjs         invoke, listen, fileDialogs, sendNotification, setDockProgress
//   logs.mjs          appendLog, logBurn, logBackup, logDiagnose, logTools, logForensic
//   dialogs.mjs       requestConfirm, requestPassword
//   drives.mjs        loadDisks, loadDisksSilent, showDiskInfo, checkVolumeInfo, start buttons, tab resets
//   recent-files.mjs  getRecentIsoFiles, addRecentIsoFile, updateRecentFilesDropdown
//   drops.mjs         setIsoFile and the window's drag-and-drop events
//   dependency-banner.mjs  checkAndShowDependencies, copyToClipboard
//   updates.mjs       checkForUpdates, showUpdateMessage, askToInstallUpdate
//   window-geometry.mjs  initWindowStateTracking, saveWindowState
//   backend-events.mjs  the listeners of the backend's events and menu actions
//   diagnostic-report.mjs  summary, details and progress texts of a diagnostic run
//   smart-panel.mjs   the diagnose tab's SMART panel (loadSmartData, resetSmartDisplay)
//
// A tab lives in a module of its own that exports one wiring function, called at
// start-up step 5.
import { $ } from './page-state.mjs';
import { t } from './text.mjs';
import { connectShell, invoke } from './shell.mjs';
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

async function start() {
  // 1. Language, table, theme and native menu, then the marked texts.
  await i18n.init();
  i18n.applyTranslations();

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
