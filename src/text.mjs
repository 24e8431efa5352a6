// Texts and numbers of the page: translation, placeholders, escaping for markup,
// byte sizes and remaining times.

export function t(key) {
  return window.i18n.t(key);
}

const PLACEHOLDER = /\{([a-z]+)\}/g;

// Every placeholder of the template is filled in one pass, each value put in
// literally: a drive named "{id}" or "$&" stays exactly that name.
export function fill(template, values) {
  return String(template).replace(PLACEHOLDER, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A name from a drive, a volume, a file or SMART data, isolated for bidirectional
// text: a direction override or right-to-left letters in it cannot turn the text
// around it. In plain texts (list entries, log lines, confirmations, notifications)
// it stands between U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE;
// in markup it is an element of its own.
export function isolate(name) {
  return `\u2068${name}\u2069`;
}

export function isolateHtml(name) {
  return `<bdi>${escapeHtml(name)}</bdi>`;
}

function pageLocale() {
  return window.i18n.currentLang === 'de' ? 'de-DE' : 'en-US';
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Decimal units, as the system's disk tools show sizes. The unit is found by
// comparison, not by a logarithm, which puts 1,000,000 just below 2 in floating point.
export function formatBytes(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  let index = 0;
  while (index < UNITS.length - 1 && value >= 1000 ** (index + 1)) index += 1;
  const number = new Intl.NumberFormat(pageLocale(), {
    minimumFractionDigits: index >= 2 ? 1 : 0,
    maximumFractionDigits: 1,
  }).format(value / 1000 ** index);
  return `${number} ${UNITS[index]}`;
}

export function formatBytesExact(bytes) {
  const value = typeof bytes === 'number' || (typeof bytes === 'string' && bytes.trim() !== '') ? Number(bytes) : NaN;
  if (!Number.isFinite(value) || value < 0) return String(bytes);
  const exact = new Intl.NumberFormat(pageLocale(), { maximumFractionDigits: 0 }).format(value);
  return `${formatBytes(value)} (${exact} Bytes)`;
}

// A whole number grouped as the system's locale writes it.
export function formatCount(value) {
  return Math.trunc(Number(value) || 0).toLocaleString();
}

const twoDigits = (n) => String(n).padStart(2, '0');

export function formatEta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
  const minutes = Math.floor(seconds / 60);
  const rest = twoDigits(Math.floor(seconds % 60));
  const word = t('common.remaining');
  if (minutes < 60) return `~${minutes}:${rest} ${word}`;
  return `~${Math.floor(minutes / 60)}:${twoDigits(minutes % 60)}:${rest} ${word}`;
}

export function calculateEta(startTime, percent) {
  if (startTime === null || startTime === undefined || !(percent > 0)) return '';
  const elapsed = (Date.now() - startTime) / 1000;
  return formatEta((elapsed / percent) * (100 - percent));
}

export function fileName(path) {
  return String(path).split('/').pop();
}
