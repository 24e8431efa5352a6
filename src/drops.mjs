// Files dragged over the window, on any tab: the overlay while a drag is over it,
// and a dropped image handed to the write tab.
import { $ } from './page-state.mjs';
import { fileName, isolate, t } from './text.mjs';
import { currentWindow } from './shell.mjs';
import { logBurn } from './logs.mjs';
import { setIsoFile } from './write-tab.mjs';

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
