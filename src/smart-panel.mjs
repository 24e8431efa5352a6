// The SMART panel of the diagnose tab: the chosen drive's SMART report as a health
// row with a header badge, seven field groups, the attribute table, the source line
// and the notice line. It only displays; it never starts a self-test.
//
// Every value from the report is set as plain element text. A row is one
// `.smart-item` holding a label and its value element (ids below); a group is shown
// when its condition holds, a row marked `hide` only when it has a value.
import { $ } from './page-state.mjs';
import { fill, formatCount, isolate, t } from './text.mjs';
import { invoke } from './shell.mjs';
import { logDiagnose } from './logs.mjs';

// Counts up with every load and reset: a report that arrives for an older request
// (another drive was chosen meanwhile, or the placeholder) is dropped.
let smartRequest = 0;

const absent = (value) => value === null || value === undefined || value === '';
const someText = (report, keys) => keys.some((key) => typeof report[key] === 'string' && report[key] !== '');
const someValue = (report, keys) => keys.some((key) => !absent(report[key]));

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// The panel's own size text, in 1024 steps: "57.7 GB" for 62,000,000,000 bytes.
export function smartSize(bytes) {
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} ${SIZE_UNITS[0]}` : `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

function lbaText(count) {
  if (absent(count) || Number(count) === 0) return null;
  return `${smartSize(Number(count) * 512)} (${formatCount(count)} LBAs)`;
}

const suffixed = (value, suffix) => (absent(value) ? null : `${value}${suffix}`);

function rotationText(rate) {
  if (absent(rate)) return null;
  return Number(rate) === 0 ? 'SSD (Solid State)' : `HDD (${rate} RPM)`;
}

function blockSizeText(report) {
  const logical = report.logical_block_size;
  const physical = report.physical_block_size;
  if (!Number(logical) && !Number(physical)) return null;
  const size = (value) => (Number(value) ? String(value) : '-');
  return `${size(logical)} / ${size(physical)} Bytes (log/phys)`;
}

function temperatureText(report) {
  const sct = report.sct_temperature_current;
  return suffixed(!absent(sct) && Number(sct) !== 0 ? sct : report.temperature, '°C');
}

// Rows by the id of their value element: the value (null when the report has none)
// and whether the row is hidden without one; other rows read "-".
function rows(report) {
  const r = report;
  return [
    ['smart-model-family', r.model_family, true],
    ['smart-device-model', r.device_model, true],
    ['smart-serial-number', r.serial_number, true],
    ['smart-firmware-version', r.firmware_version, true],
    ['smart-capacity', absent(r.user_capacity_bytes) || Number(r.user_capacity_bytes) === 0
      ? null : smartSize(r.user_capacity_bytes), true],
    ['smart-form-factor', r.form_factor, true],
    ['smart-rotation-rate', rotationText(r.rotation_rate), true],
    ['smart-block-size', blockSizeText(r), true],
    ['smart-protocol', r.protocol, true],
    ['smart-ata-version', r.ata_version, true],
    ['smart-sata-version', r.sata_version, true],
    ['smart-interface-speed-max', r.interface_speed_max, true],
    ['smart-interface-speed-current', r.interface_speed_current, true],
    ['smart-power-on-hours', absent(r.power_on_hours) ? null : `${formatCount(r.power_on_hours)} h`, false],
    ['smart-power-cycles', absent(r.power_cycle_count) ? null : formatCount(r.power_cycle_count), false],
    ['smart-lbas-written', lbaText(r.total_lbas_written), true],
    ['smart-lbas-read', lbaText(r.total_lbas_read), true],
    ['smart-endurance-used', suffixed(r.endurance_used_percent, '%'), true],
    ['smart-spare-available', suffixed(r.spare_available_percent, '%'), true],
    ['smart-temperature', temperatureText(r), false],
    ['smart-temperature-min', suffixed(r.sct_temperature_lifetime_min, '°C'), true],
    ['smart-temperature-max', suffixed(r.sct_temperature_lifetime_max, '°C'), true],
    ['smart-temperature-limit', suffixed(r.sct_temperature_op_limit, '°C'), true],
    ['smart-reallocated-sectors', r.reallocated_sectors, false],
    ['smart-pending-sectors', r.pending_sectors, false],
    ['smart-uncorrectable-sectors', r.uncorrectable_sectors, false],
    ['smart-error-log-count', r.error_log_count, true],
    ['smart-selftest-status', r.self_test_status, true],
    ['smart-selftest-short', suffixed(r.self_test_short_minutes, ' min'), true],
    ['smart-selftest-extended', suffixed(r.self_test_extended_minutes, ' min'), true],
    ['smart-selftest-log-count', r.self_test_log_count, true],
  ];
}

function groupConditions(report) {
  return {
    'smart-device-info': someText(report, ['model_family', 'device_model', 'serial_number', 'firmware_version']),
    'smart-interface-info': someText(report, ['protocol', 'ata_version', 'sata_version', 'interface_speed_max']),
    'smart-capabilities-info': someValue(report,
      ['smart_enabled', 'trim_supported', 'write_cache_enabled', 'read_lookahead_enabled']),
    'smart-usage-info': someValue(report,
      ['power_on_hours', 'power_cycle_count', 'total_lbas_written', 'endurance_used_percent']),
    'smart-temperature-info': someValue(report, ['temperature', 'sct_temperature_current']),
    'smart-health-info': someValue(report,
      ['reallocated_sectors', 'pending_sectors', 'uncorrectable_sectors', 'error_log_count']),
    'smart-selftest-info': someValue(report, ['self_test_status', 'self_test_short_minutes']),
  };
}

const CAPABILITIES = [
  ['smart-cap-smart', 'smart_enabled'],
  ['smart-cap-trim', 'trim_supported'],
  ['smart-cap-write-cache', 'write_cache_enabled'],
  ['smart-cap-read-lookahead', 'read_lookahead_enabled'],
  ['smart-cap-ata-security', 'ata_security_enabled'],
];

// Sector counters above 0 are marked: reallocated and pending as a warning,
// uncorrectable as critical.
const COUNTER_STYLES = [
  ['smart-reallocated-sectors', 'reallocated_sectors', 'warning'],
  ['smart-pending-sectors', 'pending_sectors', 'warning'],
  ['smart-uncorrectable-sectors', 'uncorrectable_sectors', 'critical'],
];

function setBadge(element, text, style) {
  element.textContent = text;
  element.className = `status-badge ${style}`;
}

function showHealth(status) {
  const value = $('smart-health-value');
  const badge = $('smart-status-badge');
  value.textContent = String(status ?? '');
  const text = String(status ?? '');
  if (text.includes('PASSED') || text.includes('✅')) {
    value.className = 'smart-health-value passed';
    setBadge(badge, 'OK ✅', 'passed');
  } else if (text.includes('FAILED') || text.includes('❌')) {
    value.className = 'smart-health-value failed';
    setBadge(badge, 'FAIL ❌', 'failed');
  } else {
    value.className = 'smart-health-value';
    setBadge(badge, text, 'info');
  }
}

function showRows(report) {
  for (const [id, value, hideWhenNone] of rows(report)) {
    const element = $(id);
    element.textContent = absent(value) ? '-' : String(value);
    element.closest('.smart-item').classList.toggle('hidden', hideWhenNone && absent(value));
  }
  for (const [id, key, style] of COUNTER_STYLES) {
    $(id).className = Number(report[key]) > 0 ? `smart-value ${style}` : 'smart-value';
  }
  for (const [id, key] of CAPABILITIES) {
    const [text, style] = { true: ['✓', 'enabled'], false: ['✗', 'disabled'] }[report[key]] ?? ['-', ''];
    const badge = $(id);
    badge.textContent = text;
    badge.className = style ? `capability-badge ${style}` : 'capability-badge';
  }
  for (const [id, shown] of Object.entries(groupConditions(report))) $(id).classList.toggle('hidden', !shown);
}

const cellText = (value) => (absent(value) ? '-' : String(value));
const STATUS_MARKS = { ok: '✓', warning: '⚠' };

function attributeRow(attribute) {
  const row = document.createElement('tr');
  const cell = (text, className) => {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    row.append(td);
    return td;
  };
  const name = String(attribute.name ?? '');
  cell(cellText(attribute.id));
  const nameCell = cell('');
  const shownName = document.createElement('bdi');
  shownName.textContent = name.replaceAll('_', ' ');
  nameCell.append(shownName, attribute.prefailure === true ? ' ⚠️' : '');
  nameCell.title = name;
  for (const key of ['value', 'worst', 'threshold', 'raw_value', 'flags']) cell(cellText(attribute[key]));
  const status = absent(attribute.status) ? 'ok' : String(attribute.status);
  cell(Object.prototype.hasOwnProperty.call(STATUS_MARKS, status) ? STATUS_MARKS[status] : '✗', status);
  return row;
}

function showAttributes(attributes) {
  const list = Array.isArray(attributes) ? attributes : [];
  $('smart-attributes-body').replaceChildren(...list.map(attributeRow));
  $('smart-attributes-section').classList.toggle('hidden', list.length === 0);
}

const SOURCES = { smartctl: 'tools.smartSourceSmartctl', diskutil: 'tools.smartSourceDiskutil' };

// The line keeps its key, so a language switch translates it.
function showSource(source) {
  if (!Object.prototype.hasOwnProperty.call(SOURCES, source)) return;
  const line = $('smart-source');
  line.setAttribute('data-i18n', SOURCES[source]);
  line.textContent = t(SOURCES[source]);
}

function hidePanel() {
  for (const id of ['smart-loading', 'smart-unavailable', 'smart-data', 'smart-warning', 'smart-status-badge']) {
    $(id).classList.add('hidden');
  }
}

export function resetSmartDisplay() {
  smartRequest += 1;
  hidePanel();
}

function showUnavailable(message) {
  $('smart-unavailable-msg').textContent = message;
  $('smart-unavailable').classList.remove('hidden');
}

function showReport(report) {
  if (report.available !== true) {
    const message = absent(report.error_message) ? '' : String(report.error_message);
    showUnavailable(message || t('diagnose.smartUnavailable'));
    setBadge($('smart-status-badge'), 'N/A', 'unavailable');
    logDiagnose(fill(t('diagnose.smartNotAvailable'), { msg: message || t('diagnose.smartUnavailable') }), 'info');
    return;
  }
  $('smart-data').classList.remove('hidden');
  showHealth(report.health_status);
  showRows(report);
  showAttributes(report.attributes);
  showSource(report.source);
  if (!absent(report.error_message)) {
    const notice = $('smart-warning');
    notice.textContent = `ℹ️ ${report.error_message}`;
    notice.classList.remove('hidden');
  }
  logDiagnose(fill(t('diagnose.smartStatusLog'), { status: isolate(report.health_status), source: report.source }), 'success');
}

// Resolves when the panel shows the drive's report (or nothing, when another load
// or a reset came first).
export async function loadSmartData(diskId) {
  resetSmartDisplay();
  const request = smartRequest;
  $('smart-loading').classList.remove('hidden');
  let report;
  try {
    report = await invoke('get_smart_data', { diskId });
  } catch (error) {
    if (request !== smartRequest) return;
    $('smart-loading').classList.add('hidden');
    const text = fill(t('diagnose.smartError'), { error });
    showUnavailable(text);
    logDiagnose(text, 'error');
    return;
  }
  if (request !== smartRequest) return;
  $('smart-loading').classList.add('hidden');
  showReport(report && typeof report === 'object' ? report : {});
}
