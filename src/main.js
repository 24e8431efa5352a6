// Entry module of the main page: the start-up order, the tab bar and the
// collapsible sections.

const i18n = window.i18n;

// A section is open while it has `expanded`; its content is shown and hidden with it.
export function setupCollapsible(header, content, section) {
  header.addEventListener('click', () => {
    const open = !section.classList.contains('expanded');
    section.classList.toggle('expanded', open);
    content.classList.toggle('hidden', !open);
  });
}

function showTab(button) {
  for (const element of document.querySelectorAll('.tab-btn, .tab-content')) element.classList.remove('active');
  button.classList.add('active');
  document.getElementById(button.dataset.tab + '-tab').classList.add('active');
}

function setupTabs() {
  for (const button of document.querySelectorAll('.tab-btn')) {
    button.addEventListener('click', () => showTab(button));
  }
}

async function start() {
  // 1. Language, table, theme and native menu, then the marked texts.
  await i18n.init();
  i18n.applyTranslations();

  // 5. Wiring.
  setupCollapsible(
    document.getElementById('smart-header'),
    document.getElementById('smart-content'),
    document.getElementById('smart-section'),
  );
  setupCollapsible(
    document.getElementById('stats-header'),
    document.getElementById('stats-content'),
    document.getElementById('diagnose-stats-section'),
  );
  setupTabs();
}

start();
