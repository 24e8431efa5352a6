// The backend's events on the page, registered once at start-up. This module only
// routes: each event goes to the tab that owns its operation, which draws it.
//
//   "operation_start"    id (number, or its text) of the operation just registered
//   "progress"           {percent, status, operation, operation_id}, by `operation`:
//                        "burn" write-tab, "backup" backup-tab, "tools" tools-tab
//   "burn_phase"         "writing" | "verifying" | "finalizing" | "error"   write-tab
//   "diagnose_progress"  {percent, status, phase, sectors_checked, errors_found,
//                         read_speed_mbps, write_speed_mbps, operation_id, details}
//                                                                        diagnose-tab
//   "menu-action"        id of a native menu item: the tab bar, a tab's item, the
//                        language, the theme, help, updates
//
// Progress stamped with an older operation than the newest announced one is late
// and dropped; stamped 0, it was sent while no operation was registered.
import { listen, setDockProgress } from './shell.mjs';
import {
  menuCancelBurn, menuSelectIso, menuStartBurn, reloadBurnDisks, showBurnPhase, showBurnProgress,
} from './write-tab.mjs';
import {
  menuCancelBackup, menuSelectDestination, menuStartBackup, reloadBackupDisks, showBackupProgress,
} from './backup-tab.mjs';
import {
  menuCancelDiagnose, menuStartDiagnose, reloadDiagnoseDisks, showDiagnoseProgress,
} from './diagnose-tab.mjs';
import { refreshEraseEstimates, showToolsProgress } from './tools-tab.mjs';
import { checkForUpdates } from './updates.mjs';
import { openHelpWindow } from './help-window.mjs';

// The router's own state; no other module reads it (the page tests do).
export const eventState = {
  // The newest operation the backend announced; never reset.
  currentOperationId: 0,
};

function operationId(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const id = Number(value);
    return Number.isFinite(id) ? id : null;
  }
  return null;
}

function onOperationStart({ payload }) {
  const id = operationId(payload);
  if (id !== null) eventState.currentOperationId = id;
}

const isLate = (payload) => typeof payload.operation_id === 'number'
  && payload.operation_id < eventState.currentOperationId;

// The tab that draws each family of "progress" records; the write tab also drops
// those that arrive while no write runs.
const PROGRESS_OWNERS = { burn: showBurnProgress, backup: showBackupProgress, tools: showToolsProgress };

function onProgress({ payload }) {
  if (!payload || isLate(payload)) return;
  if (Object.hasOwn(PROGRESS_OWNERS, payload.operation)) PROGRESS_OWNERS[payload.operation](payload);
  // A family no tab draws still shows on the dock icon, as every record does.
  else setDockProgress(payload.percent, 'normal');
}

function onBurnPhase({ payload }) {
  showBurnPhase(payload);
}

// Not gated by a running test: the operation id alone filters these.
function onDiagnoseProgress({ payload }) {
  if (!payload || isLate(payload)) return;
  showDiagnoseProgress(payload);
}

// Menu items act exactly like the matching clicks on the page.
const clickTab = (tab) => document.querySelector(`.tab-btn[data-tab="${tab}"]`).click();

// The translation pass puts the erase levels' default hints back; the chosen
// drive's estimates follow in the new language.
async function switchLanguage(lang) {
  await window.i18n.setLanguage(lang);
  refreshEraseEstimates();
}

const MENU_ACTIONS = {
  refresh() {
    reloadBurnDisks();
    reloadBackupDisks();
    reloadDiagnoseDisks();
  },
  select_iso: menuSelectIso,
  select_destination: menuSelectDestination,
  tab_burn: () => clickTab('burn'),
  tab_backup: () => clickTab('backup'),
  tab_diagnose: () => clickTab('diagnose'),
  tab_tools: () => clickTab('tools'),
  tab_forensic: () => clickTab('forensic'),
  start_burn: menuStartBurn,
  start_backup: menuStartBackup,
  start_diagnose: menuStartDiagnose,
  // The erase has its own cancel button on the tools tab; the menu leaves it alone.
  cancel_action() {
    menuCancelBurn();
    menuCancelBackup();
    menuCancelDiagnose();
  },
  lang_de: () => switchLanguage('de'),
  lang_en: () => switchLanguage('en'),
  theme_dark: () => window.i18n.setTheme('dark'),
  theme_light: () => window.i18n.setTheme('light'),
  help: openHelpWindow,
  check_updates: () => checkForUpdates({ interactive: true }),
};

function onMenuAction({ payload }) {
  if (typeof payload === 'string' && Object.hasOwn(MENU_ACTIONS, payload)) {
    MENU_ACTIONS[payload]();
  }
}

export function registerBackendListeners() {
  return Promise.all([
    listen('operation_start', onOperationStart),
    listen('progress', onProgress),
    listen('burn_phase', onBurnPhase),
    listen('diagnose_progress', onDiagnoseProgress),
    listen('menu-action', onMenuAction),
  ]);
}
