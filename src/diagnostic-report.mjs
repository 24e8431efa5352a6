// Texts of a diagnostic run: the one-line summary of a result, the markup of its
// details, and the progress line with its remaining time. Pure functions of their
// arguments and the translation function `t` they are given; no state, no DOM.
//
// Records read (the scripts' DSTAT and DRESULT objects, carried as `details`):
//   result    {success, message, details}
//   f3        {kind: "f3", volume, mount_point, bytes_checked, good_bytes,
//              corrupted_sectors, changed_sectors, overwritten_sectors}
//   speed     {kind: "speed", profile, speed_results: [{block_bytes, write_bytes, read_bytes,
//              write_mib_s, read_mib_s}]}
//   surface   {kind: "surface" | "sample", sampled, retry_count, coverage_percent, bytes_checked,
//              device_bytes, unreadable_bytes, bad_ranges: [{offset, length}], bad_ranges_truncated}
//   progress  {phase, status, details: {kind, sampled, block_bytes, target_bytes, bytes_checked,
//              eta_seconds} | null}

// The module imports nothing, so it carries its own copy of the page's escaping.
function escape(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A volume name or path as an element of its own for bidirectional text (text.mjs
// isolateHtml).
const isolated = (value) => `<bdi>${escape(value)}</bdi>`;

const count = (value) => Number(value ?? 0) || 0;
const mib = (bytes) => (count(bytes) / 1048576).toFixed(1);
const speed = (value) => (typeof value === 'number' && Number.isFinite(value) ? `${value.toFixed(1)} MiB/s` : '—');
const paragraph = (text, cls) => `<p${cls ? ` class="${cls}"` : ''}>${escape(text)}</p>`;

export function diagnosticSummary(result, t) {
  const details = result.details;
  if (!details) return result.message;
  if (details.kind === 'f3') return t(result.success ? 'diagnose.f3Complete' : 'diagnose.f3Failed');
  if (!result.success) return t('diagnose.scanFailed');
  if (details.kind === 'speed') return t('diagnose.measurementComplete');
  if (details.sampled) return t('diagnose.sampleComplete');
  return t(count(details.retry_count) !== 0 ? 'diagnose.scanRetried' : 'diagnose.scanComplete');
}

function f3Details(d, t) {
  const blocks = [
    ['diagnose.f3Corrupted', d.corrupted_sectors],
    ['diagnose.f3Changed', d.changed_sectors],
    ['diagnose.f3Overwritten', d.overwritten_sectors],
  ].map(([key, value]) => `${t(key)}: ${count(value)}`);
  return [
    paragraph(t('diagnose.f3Scope')),
    `<p>${isolated(d.volume ?? '')} · ${isolated(d.mount_point ?? '')}</p>`,
    paragraph(`${t('diagnose.f3Checked')}: ${mib(d.bytes_checked)} MiB · ${t('diagnose.f3Good')}: ${mib(d.good_bytes)} MiB`),
    paragraph(blocks.join(' · ')),
    paragraph(t('diagnose.f3Cleaned')),
  ].join('');
}

function speedDetails(d, t) {
  const header = ['diagnose.blockSize', 'diagnose.writtenRead', 'diagnose.writeSpeed', 'diagnose.readSpeed']
    .map((key) => `<th>${escape(t(key))}</th>`)
    .join('');
  const rows = (Array.isArray(d.speed_results) ? d.speed_results : []).map((row) => {
    const cells = [
      `${mib(row.block_bytes)} MiB`,
      `${mib(row.write_bytes)} / ${mib(row.read_bytes)} MiB`,
      speed(row.write_mib_s),
      speed(row.read_mib_s),
    ];
    return `<tr>${cells.map((cell) => `<td>${escape(cell)}</td>`).join('')}</tr>`;
  });
  return [
    paragraph(t(d.profile === 'quick' ? 'diagnose.quickCaveat' : 'diagnose.detailedCaveat')),
    paragraph(t('diagnose.weightedAverage')),
    '<div class="diagnostic-table-scroll"><table class="diagnostic-table">',
    `<thead><tr>${header}</tr></thead><tbody>${rows.join('')}</tbody>`,
    '</table></div>',
  ].join('');
}

function surfaceDetails(d, t) {
  const coverage = count(d.coverage_percent).toFixed(2);
  const parts = [
    paragraph(t(d.sampled ? 'diagnose.sampleCaveat' : 'diagnose.fullCoverage'), d.sampled ? 'warning' : ''),
    paragraph(`${t('diagnose.coverage')}: ${coverage}% (${mib(d.bytes_checked)} / ${mib(d.device_bytes)} MiB)`),
    paragraph(`${t('diagnose.unreadable')}: ${mib(d.unreadable_bytes)} MiB · ${t('diagnose.retryCount')}: ${count(d.retry_count)}`),
  ];
  const ranges = Array.isArray(d.bad_ranges) ? d.bad_ranges : [];
  if (ranges.length > 0) {
    const items = ranges.map((range) => {
      const offset = count(range.offset);
      const length = count(range.length);
      return `<li>${escape(`${t('diagnose.byteRange')}: ${offset}–${offset + length - 1} (${length} Bytes)`)}</li>`;
    });
    parts.push(paragraph(t('diagnose.regionCaveat')), `<ul>${items.join('')}</ul>`);
  }
  if (d.bad_ranges_truncated === true) parts.push(paragraph(t('diagnose.truncatedRanges')));
  return parts.join('');
}

export function renderDiagnosticDetails(result, t) {
  const details = result.details;
  if (!details) return '';
  if (details.kind === 'f3') return f3Details(details, t);
  if (details.kind === 'speed') return speedDetails(details, t);
  return surfaceDetails(details, t);
}

const PHASES = {
  reading: 'diagnose.readingPhase',
  read: 'diagnose.readingPhase',
  write: 'diagnose.writingPhase',
  retrying: 'diagnose.retryingPhase',
  synchronizing: 'diagnose.syncPhase',
  cleanup: 'diagnose.f3Cleanup',
};

// eta is null for a payload without details (the page then makes its own
// estimate) and "" when the details carry no usable estimate.
export function diagnosticProgress(payload, t) {
  const details = payload.details;
  if (!details) return { status: `${payload.phase}: ${payload.status}`, eta: null };
  const phase = payload.phase ?? details.phase;
  let status = t(Object.prototype.hasOwnProperty.call(PHASES, phase) ? PHASES[phase] : 'diagnose.readingPhase');
  if (count(details.block_bytes) !== 0) status += ` · ${mib(details.block_bytes)} MiB`;
  if (count(details.target_bytes) !== 0) status += ` · ${mib(details.bytes_checked)} / ${mib(details.target_bytes)} MiB`;
  if (details.sampled === true) status = `${t('diagnose.sampleLabel')} · ${status}`;
  if (details.kind === 'f3') status = `F3 · ${status}`;

  let eta = '';
  const seconds = details.eta_seconds;
  if (typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0) {
    const whole = Math.ceil(seconds);
    eta = `${t('diagnose.remaining')}: ~${Math.floor(whole / 60)} min ${whole % 60} s`;
  }
  return { status, eta };
}
