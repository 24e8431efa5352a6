// An image chosen by dropping a file on the window, on any tab.
import { $, state } from './page-state.mjs';
import { fileName, isolate, t } from './text.mjs';
import { currentWindow, setDockProgress } from './shell.mjs';
import { logBurn } from './logs.mjs';
import { resetProgress, updateBurnButton } from './drives.mjs';

const IMAGE_ENDINGS = ['.iso', '.img', '.xz'];

export function setIsoFile(path) {
  const lower = String(path).toLowerCase();
  if (!IMAGE_ENDINGS.some((ending) => lower.endsWith(ending))) return false;
  state.selectedIsoPath = path;
  $('iso-path').value = path;
  logBurn(t('logs.isoSelected') + isolate(fileName(path)), 'info');
  updateBurnButton();
  setDockProgress(0, 'none');
  resetProgress('burn');
  const phase = $('burn-phase');
  phase.textContent = '';
  phase.className = 'phase-text';
  const burnTab = document.querySelector('.tab-btn[data-tab="burn"]');
  if (!burnTab.classList.contains('active')) burnTab.click();
  return true;
}

function showOverlay(shown) {
  $('drop-overlay').classList.toggle('hidden', !shown);
  document.querySelector('.container').classList.toggle('drag-over', shown);
}

function onDragDrop({ payload }) {
  const kind = payload && payload.type;
  if (kind === 'enter' || kind === 'over') {
    showOverlay(true);
  } else if (kind === 'leave') {
    showOverlay(false);
  } else if (kind === 'drop') {
    showOverlay(false);
    const paths = Array.isArray(payload.paths) ? payload.paths : [];
    if (paths.length === 0) return;
    if (setIsoFile(paths[0])) logBurn(t('logs.isoDropped') + isolate(fileName(paths[0])), 'success');
    else logBurn(t('logs.isoDropInvalid'), 'warning');
  }
}

export function setupDragDrop() {
  return currentWindow().onDragDropEvent(onDragDrop);
}
