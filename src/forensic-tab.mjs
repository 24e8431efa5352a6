// The forensic tab: the read-only analysis of the chosen drive, its report and the
// export section. The analysis announces no operation, sends no progress and cannot
// be cancelled: the tab waits for the one reply of `forensic_analysis`.
//
//   state            start button        result area    exports   stored report
//   no drive         disabled            unchanged      unchanged unchanged
//   drive chosen     enabled             unchanged      unchanged unchanged
//   running          disabled            hidden         hidden    unchanged
//   report shown     follows the choice  the report     shown     the new report
//   error shown      follows the choice  error block    hidden    none
//
// While a reply is pending, choosing a drive enables the start again; the backend
// refuses a second analysis with its busy text, which shows as an error, and the
// first reply still shows its report.
import { $ } from './page-state.mjs';
import { escapeHtml, isolate, t } from './text.mjs';
import { invoke } from './shell.mjs';
import { logForensic } from './logs.mjs';
import { requestPassword } from './dialogs.mjs';
import { loadDisks, onDriveListReload } from './drives.mjs';

// The tab's state; only this module writes it (the page tests read and preset it).
export const forensicState = {
  selectedForensicDisk: null,
  // The report of the last successful analysis; both exports read it.
  lastForensicResult: null,
};

// The stored report for the exports, or null.
export const storedForensicReport = () => forensicState.lastForensicResult;

// Substrings of a refused password: the backend's own refusal, and what sudo may
// add to the failure of the privileged directory scan.
const WRONG_PASSWORD = ['Falsches Passwort', 'incorrect password', 'Authentication'];

const isWrongPassword = (text) => WRONG_PASSWORD.some((mark) => text.includes(mark));

const startFollowsChoice = () => {
  $('forensic-btn').disabled = forensicState.selectedForensicDisk === null;
};

function showExports(shown) {
  $('forensic-export-section').classList.toggle('hidden', !shown);
}

// The placeholder, and every reload of the list.
function dropChosenDrive() {
  forensicState.selectedForensicDisk = null;
  startFollowsChoice();
}

function chooseDrive() {
  const value = $('forensic-disk-select').value;
  if (!value) {
    dropChosenDrive();
    return;
  }
  const disk = JSON.parse(value);
  forensicState.selectedForensicDisk = disk;
  logForensic(`${t('logs.usbSelected')}${isolate(disk.name)} (${disk.size})`, 'info');
  startFollowsChoice();
}

const reloadForensicDisks = () => loadDisks($('forensic-disk-select'), null, logForensic);

function wrongPasswordNotice() {
  return '<div class="forensic-error" style="text-align: center; background: #ffebee; border: 2px solid #f44336;'
    + ' padding: 20px; border-radius: 8px">'
    + '<div style="font-size: 48px; margin-bottom: 10px">🔐</div>'
    + `<div style="font-weight: bold; font-size: 18px; color: #c62828; margin-bottom: 10px">${escapeHtml(t('tools.forensicWrongPassword'))}</div>`
    + `<div style="color: #333">${escapeHtml(t('tools.forensicPasswordHint'))}</div>`
    + '</div>';
}

// After a failure no export may carry the report of a drive examined earlier.
function showFailure(text) {
  const area = $('forensic-result');
  if (isWrongPassword(text)) {
    logForensic(`🔐 ${t('tools.forensicWrongPassword')} - ${text}`, 'error');
    area.innerHTML = wrongPasswordNotice();
  } else {
    logForensic(`${t('tools.forensicError')}: ${text}`, 'error');
    area.innerHTML = `<div class="forensic-error">${escapeHtml(`${t('messages.error')}: ${text}`)}</div>`;
  }
  forensicState.lastForensicResult = null;
  area.classList.remove('hidden');
  showExports(false);
}

async function runAnalysis(render) {
  const disk = forensicState.selectedForensicDisk;
  if (!disk) return;
  let password = null;
  try {
    password = await requestPassword(t('tools.forensicAdminPrompt'));
  } catch (refused) {
    password = null;
  }
  // A reload while the prompt was open dropped the drive the password was typed for.
  if (password === null || forensicState.selectedForensicDisk !== disk) {
    logForensic(t('tools.forensicCancelled'), 'warning');
    return;
  }

  logForensic(t('tools.forensicStarting'), 'info');
  $('forensic-result').classList.add('hidden');
  showExports(false);
  $('forensic-btn').disabled = true;
  try {
    const report = await invoke('forensic_analysis', { diskId: disk.id, password });
    forensicState.lastForensicResult = report;
    const area = $('forensic-result');
    area.innerHTML = render(report);
    area.classList.remove('hidden');
    showExports(true);
    logForensic(t('tools.forensicComplete'), 'success');
  } catch (error) {
    showFailure(error instanceof Error ? error.message : String(error));
  }
  startFollowsChoice();
}

// `render` is the report view's renderer; the list is first loaded on the tab's
// first visit, not at start-up.
export function wireForensicTab(render) {
  onDriveListReload($('forensic-disk-select'), dropChosenDrive);
  $('forensic-disk-select').addEventListener('change', chooseDrive);
  $('refresh-forensic-disks').addEventListener('click', reloadForensicDisks);
  $('forensic-btn').addEventListener('click', () => runAnalysis(render));
}
