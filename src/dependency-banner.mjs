// The banner under the header that names the optional command-line tools that are
// missing and the one command that installs them. Once dismissed it never returns:
// the dismissal is stored and the next start makes no check at all.
import { $ } from './page-state.mjs';
import { invoke } from './shell.mjs';

const DISMISSED_KEY = 'dependenciesBannerDismissed';
const COPY_ICON = '📋';
const COPIED_ICON = '✓';

// Storage can be unavailable; the banner then simply comes back at the next start.
function wasDismissed() {
  try {
    return Boolean(window.localStorage.getItem(DISMISSED_KEY));
  } catch (error) {
    return false;
  }
}

export async function copyToClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    console.error('Copy to clipboard failed:', error);
    return false;
  }
}

let copyReset = null;

function wireBanner(command) {
  const copyButton = $('dependencies-copy-btn');
  copyButton.addEventListener('click', async () => {
    if (!(await copyToClipboard(command))) return;
    copyButton.textContent = COPIED_ICON;
    clearTimeout(copyReset);
    copyReset = setTimeout(() => {
      copyButton.textContent = COPY_ICON;
    }, 2000);
  });
  $('dependencies-dismiss-btn').addEventListener('click', () => {
    $('dependencies-banner').classList.add('hidden');
    try {
      window.localStorage.setItem(DISMISSED_KEY, 'true');
    } catch (error) {
      console.warn('Dismissal not stored:', error);
    }
  });
}

export async function checkAndShowDependencies() {
  if (wasDismissed()) return;
  let report;
  try {
    report = await invoke('check_dependencies');
  } catch (error) {
    console.error('Dependency check failed:', error);
    return;
  }
  console.log('Dependencies:', report);
  const command = report?.install_command;
  if (typeof command !== 'string' || command === '') return;

  $('dependencies-command').textContent = command;
  const missing = Array.isArray(report.missing_brew_packages) ? report.missing_brew_packages : [];
  // Otherwise the marked message keeps its translated text; a language switch
  // translates it again, replacing the package list.
  if (missing.length > 0) {
    const prefix = window.i18n.currentLang === 'de' ? 'Fehlende Pakete: ' : 'Missing packages: ';
    $('dependencies-message').textContent = prefix + missing.join(', ');
  }
  wireBanner(command);
  $('dependencies-banner').classList.remove('hidden');
}
