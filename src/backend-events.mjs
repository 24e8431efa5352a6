// The backend's events on the page, registered once at start-up:
//
//   "operation_start"    id (number, or its text) of the operation just registered
//   "progress"           {percent, status, operation: "burn"|"backup"|"tools", operation_id}
//   "burn_phase"         "writing" | "verifying" | "finalizing" | "error"
//   "diagnose_progress"  {percent, status, phase, sectors_checked, errors_found,
//                         read_speed_mbps, write_speed_mbps, operation_id, details}
//   "menu-action"        id of a native menu item
//
// Progress stamped with an older operation than the newest announced one is late
// and dropped; stamped 0, it was sent while no operation was registered.
import { $, state } from './page-state.mjs';
import { calculateEta, fill, t } from './text.mjs';
import { listen, setDockProgress } from './shell.mjs';
import { logBackup, logBurn, logDiagnose } from './logs.mjs';
import { loadDisks } from './drives.mjs';
import { diagnosticProgress } from './diagnostic-report.mjs';
import { showDiagnoseFigures } from './diagnose-tab.mjs';
import { updateEraseTimeEstimates } from './tools-tab.mjs';
import { checkForUpdates } from './updates.mjs';
import { openHelpWindow } from './help-window.mjs';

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
  if (id !== null) state.currentOperationId = id;
}

const isLate = (payload) => typeof payload.operation_id === 'number' && payload.operation_id < state.currentOperationId;

function showProgress(tab, percent, eta) {
  $(`${tab}-progress-fill`).style.width = `${percent}%`;
  $(`${tab}-progress-text`).textContent = `${percent}%`;
  $(`${tab}-eta`).textContent = eta;
}

// A two-stage format reports its stages by the target file system.
function toolsStatus(status) {
  const text = String(status ?? '');
  if (text.startsWith('format:prepare:')) return fill(t('tools.formatPrepare'), { fs: text.slice('format:prepare:'.length) });
  if (text.startsWith('format:final:')) return fill(t('tools.formatFinal'), { fs: text.slice('format:final:'.length) });
  return text;
}

function onProgress({ payload }) {
  if (!payload || isLate(payload)) return;
  const { operation, percent } = payload;
  if (operation === 'burn' && !state.isBurning) return;
  setDockProgress(percent, 'normal');
  if (operation === 'burn') {
    showProgress('burn', percent, calculateEta(state.burnStartTime, percent));
  } else if (operation === 'backup') {
    showProgress('backup', percent, calculateEta(state.backupStartTime, percent));
  } else if (operation === 'tools') {
    showProgress('tools', percent, '');
    $('tools-phase').textContent = toolsStatus(payload.status);
  }
}

const BURN_PHASES = {
  writing: { text: () => 'Phase 1: Writing...', style: 'writing' },
  verifying: {
    text: () => 'Phase 2: Verifying...',
    style: 'verifying',
    then() {
      // The read-back gets an estimate of its own.
      state.burnStartTime = Date.now();
      $('burn-eta').textContent = '';
      logBurn(t('logs.verifyStarting'), 'info');
    },
  },
  finalizing: {
    text: () => t('burn.finalizing'),
    style: '',
    then() {
      $('burn-eta').textContent = '';
    },
  },
  error: {
    text: () => '✗ Verification failed!',
    style: 'error',
    then() {
      $('burn-eta').textContent = '';
      setDockProgress(100, 'error');
      setTimeout(() => setDockProgress(0, 'none'), 2000);
    },
  },
};

function onBurnPhase({ payload }) {
  if (!state.isBurning || typeof payload !== 'string' || !Object.prototype.hasOwnProperty.call(BURN_PHASES, payload)) return;
  const phase = BURN_PHASES[payload];
  const line = $('burn-phase');
  line.textContent = phase.text();
  line.className = phase.style ? `phase-text ${phase.style}` : 'phase-text';
  if (phase.then) phase.then();
}

function onDiagnoseProgress({ payload }) {
  if (!payload || isLate(payload)) return;
  const { percent } = payload;
  $('diagnose-progress-fill').style.width = `${percent}%`;
  $('diagnose-progress-text').textContent = `${percent}%`;
  const { status, eta } = diagnosticProgress(payload, t);
  $('diagnose-eta').textContent = eta ?? calculateEta(state.diagnoseStartTime, percent);
  $('diagnose-phase').textContent = status;
  setDockProgress(percent, 'normal');
  showDiagnoseFigures(payload);
}

// Menu items act exactly like the matching clicks on the page.
const clickTab = (tab) => document.querySelector(`.tab-btn[data-tab="${tab}"]`).click();

function clickIfEnabled(id) {
  const button = $(id);
  if (!button.disabled) button.click();
}

// The translation pass puts the erase levels' default hints back; the chosen
// drive's estimates follow in the new language.
async function switchLanguage(lang) {
  await window.i18n.setLanguage(lang);
  updateEraseTimeEstimates(state.selectedToolsDisk?.size);
}

const MENU_ACTIONS = {
  refresh() {
    loadDisks($('burn-disk-select'), $('burn-disk-info'), logBurn);
    loadDisks($('backup-disk-select'), $('backup-disk-info'), logBackup);
    loadDisks($('diagnose-disk-select'), $('diagnose-disk-info'), logDiagnose);
  },
  select_iso: () => $('select-iso-btn').click(),
  select_destination: () => $('select-destination-btn').click(),
  tab_burn: () => clickTab('burn'),
  tab_backup: () => clickTab('backup'),
  tab_diagnose: () => clickTab('diagnose'),
  tab_tools: () => clickTab('tools'),
  tab_forensic: () => clickTab('forensic'),
  start_burn: () => clickIfEnabled('burn-btn'),
  start_backup: () => clickIfEnabled('backup-btn'),
  start_diagnose: () => clickIfEnabled('diagnose-btn'),
  // The erase has its own cancel button on the tools tab; the menu leaves it alone.
  cancel_action: () => ['cancel-burn-btn', 'cancel-backup-btn', 'cancel-diagnose-btn'].forEach(clickIfEnabled),
  lang_de: () => switchLanguage('de'),
  lang_en: () => switchLanguage('en'),
  theme_dark: () => window.i18n.setTheme('dark'),
  theme_light: () => window.i18n.setTheme('light'),
  help: openHelpWindow,
  check_updates: () => checkForUpdates({ interactive: true }),
};

function onMenuAction({ payload }) {
  if (typeof payload === 'string' && Object.prototype.hasOwnProperty.call(MENU_ACTIONS, payload)) {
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
