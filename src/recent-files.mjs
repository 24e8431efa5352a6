// Recently written images: local storage "recentIsoFiles", a JSON array of full
// paths, newest first, without duplicates, at most MAX_RECENT_FILES.
import { $ } from './page-state.mjs';
import { fileName, t } from './text.mjs';

const MAX_RECENT_FILES = 10;

// Anything but an array of non-empty paths (a hand-edited or broken value) reads
// as no entries, so the page always starts.
export function getRecentIsoFiles() {
  let stored;
  try {
    stored = JSON.parse(localStorage.getItem('recentIsoFiles') || '[]');
  } catch (error) {
    return [];
  }
  return Array.isArray(stored) ? stored.filter((path) => typeof path === 'string' && path !== '') : [];
}

export function addRecentIsoFile(path) {
  if (!path) return;
  const files = [path, ...getRecentIsoFiles().filter((entry) => entry !== path)].slice(0, MAX_RECENT_FILES);
  localStorage.setItem('recentIsoFiles', JSON.stringify(files));
  updateRecentFilesDropdown();
}

export function updateRecentFilesDropdown() {
  const select = $('recent-iso-select');
  const files = getRecentIsoFiles();
  const placeholder = document.createElement('option');
  placeholder.value = '';
  placeholder.dataset.i18n = 'burn.recentFiles';
  const label = t('burn.recentFiles');
  placeholder.textContent = label === 'burn.recentFiles' ? 'Zuletzt verwendet...' : label;
  const entries = files.map((path) => {
    const option = document.createElement('option');
    option.value = path;
    option.textContent = fileName(path);
    option.title = path;
    return option;
  });
  select.replaceChildren(placeholder, ...entries);
  select.disabled = files.length === 0;
}
