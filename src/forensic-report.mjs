// The forensic report view: one report object of `forensic_analysis` in, one block
// of HTML text out. The forensic tab shows the text and the HTML export embeds it,
// so both read alike in the language current when they render.
//
// The renderer only reads the report. Sections draw in a fixed order, one
// function each; a section returns '' when its key is absent, except the header,
// the overview and the device section, which always draw.
//
// Escaping: every value that comes from the report passes through `escapeHtml`
// exactly once on its way into markup, and as an element of its own for
// bidirectional text (`isolateHtml` does both), so a direction override or
// right-to-left letters in one value cannot turn the text around it. Rows made with
// `forensicItem` escape and isolate label and value themselves, so they take raw
// texts; every other piece of markup does so for its report values where it is
// built. Texts of the language tables and the fixed literals of this module go in
// as they are.
//
// The two exports are built here too, from the stored report and never from what
// is on screen: the JSON document (`buildForensicJsonExport`) and the standalone
// HTML document (`standaloneReport`), which embeds the report style sheet.
import { escapeHtml } from './text.mjs';

// One labelled row of a grid: label and value as finished markup. `forensicItem`
// (main.js) escapes and calls this; rows whose label carries its own colon or
// whose value is markup of its own call it directly.
export function forensicRow(labelHtml, valueHtml, { className, fullWidth } = {}) {
  const rowClass = fullWidth ? 'forensic-item full-width' : 'forensic-item';
  const valueClass = className ? `forensic-value ${className}` : 'forensic-value';
  return `<div class="${rowClass}"><span class="forensic-label">${labelHtml}</span>`
    + `<span class="${valueClass}">${valueHtml}</span></div>`;
}

// ---- reading the report ----
// A report from another version (or a hand-edited export) may hold anything
// under a key; a section reads only what has the expected shape.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const fields = (value) => (isObject(value) ? value : {});
const list = (value) => (Array.isArray(value) ? value : []);
const present = (value) => value !== undefined && value !== null;
const filled = (value) => present(value) && value !== '';
const nonBlankText = (value) => typeof value === 'string' && value.trim() !== '';

// ---- shared markup ----

const grid = (rows, style = '') => `<div class="forensic-grid"${style}>${rows.join('')}</div>`;
const GRID_BELOW_TITLE = ' style="margin-top: 8px"';

function heading(c, icon, key) {
  return `${icon} ${c.t(key)}`;
}

function openSection(c, icon, key, body, suffix = '') {
  return `<div class="forensic-section"><h5>${heading(c, icon, key)}${suffix}</h5>${body}</div>`;
}

function disclosure(c, icon, key, body) {
  return `<details class="forensic-section forensic-disclosure"><summary>${heading(c, icon, key)}</summary>`
    + `${body}</details>`;
}

// A row of a card, whose label text already ends in its colon.
function cardRow(c, label, value) {
  return forensicRow(c.escapeHtml(label), c.isolateHtml(value));
}

function subsection(c, titleKey, body) {
  return `<div class="forensic-subsection"><strong>${c.t(titleKey)}:</strong>${body}</div>`;
}

// ---- derived facts ----

// The overview's rule; the boot-structures section judges by its own (below).
function countsAsBootable(report) {
  const boot = fields(report.boot_info);
  const efEntry = list(fields(report.mbr_analysis).partition_entries).some((entry) => fields(entry).type_hex === 'EF');
  return fields(report.disk_info).bootable === true || boot.is_iso9660 === true
    || (boot.has_gpt === true && (boot.has_efi === true || efEntry));
}

function bootFacts(report) {
  const boot = fields(report.boot_info);
  const mbr = boot.has_mbr_signature === true;
  const gpt = boot.has_gpt === true;
  const efEntry = list(fields(report.mbr_analysis).partition_entries)
    .some((entry) => String(fields(entry).type_hex ?? '').toUpperCase().replace(/^0X/, '') === 'EF');
  const efi = gpt ? boot.has_efi === true : efEntry || boot.has_efi === true;
  const protective = typeof boot.mbr_partitions === 'string' && /type=(0x)?ee/i.test(boot.mbr_partitions);
  const legacy = mbr && !protective && !gpt;
  const iso = boot.is_iso9660 === true;
  return { boot, mbr, gpt, efi, protective, legacy, iso, bootable: legacy || (gpt && efi) || iso };
}

function bootType(c, facts) {
  if (facts.iso) return facts.boot.has_el_torito_boot === true ? 'ISO 9660 + El Torito' : 'ISO 9660';
  if (facts.gpt && facts.efi) return 'UEFI (GPT)';
  if (facts.legacy && facts.efi) return 'UEFI (MBR)';
  if (facts.legacy) return 'Legacy BIOS (MBR)';
  if (facts.gpt) return `GPT (${c.t('tools.noEfiPartition')})`;
  return null;
}

// ---- 1. scan note ----

// The scan counts how many files met a full extension table; a true value is
// taken as well.
const typeOverflowed = (value) => value === true || (typeof value === 'number' && value > 0);

function scanNote(c, report) {
  const quality = fields(report.filesystem_details).scan_quality;
  if (!present(quality)) return '';
  const q = fields(quality);
  const counter = (key, field) => ` · ${c.t(key)}: ${c.isolateHtml(present(q[field]) ? q[field] : 0)}`;
  const status = c.t(q.complete === true ? 'tools.scanComplete' : 'tools.scanIncomplete')
    + counter('tools.scanPermissionDenied', 'permission_denied_count')
    + counter('tools.scanIoErrors', 'io_error_count')
    + counter('tools.scanOtherErrors', 'other_error_count')
    + counter('tools.scanSkippedMounts', 'skipped_mounts');
  const paragraphs = [c.t('tools.scanListLimit')];
  if (Number(q.permission_denied_count) > 0) paragraphs.push(c.t('tools.scanPermissionHint'));
  for (const error of list(q.errors)) paragraphs.push(c.isolateHtml(error));
  if (typeOverflowed(q.type_overflow)) paragraphs.push(c.t('tools.scanTypeOverflow'));
  return `<aside class="forensic-acquisition"><div>${status}</div>`
    + `${paragraphs.map((text) => `<p>${text}</p>`).join('')}</aside>`;
}

// ---- 2. header ----

function header(c, report) {
  return `<div class="forensic-header"><h4>${heading(c, '🔬', 'tools.forensicTitle')}</h4>`
    + `<div class="forensic-timestamp">${c.t('tools.forensicTimestamp')}: `
    + `${c.isolateHtml(c.forensicValue(report.timestamp))}</div></div>`;
}

// ---- 3. overview ----

function firstFilled(...values) {
  return values.find(filled);
}

function overview(c, report) {
  const info = fields(report.disk_info);
  const unknown = c.t('tools.unknown');
  const health = firstFilled(fields(report.smart_info).health_status, info.smart_status, unknown);
  const critical = String(health).toLowerCase().includes('fail');
  const bootable = countsAsBootable(report)
    ? `✓ ${c.t('forensic.yes')}`
    : `— ${c.t('forensic.no')}`;
  const cards = [
    [c.t('tools.device'), c.forensicValue(firstFilled(info.media_name, info.device_id, report.disk_id, unknown))],
    [c.t('tools.size'), c.forensicValue(info.disk_size)],
    [c.t('tools.forensicFileSystem'), firstFilled(info.filesystem, info.content_type, unknown)],
    [c.t('tools.forensicPartitions'), list(report.partitions).length],
    ['SMART', health, critical],
    [c.t('tools.forensicBootable'), bootable],
  ].map(([label, value, isCritical]) => `<div class="forensic-overview-card${isCritical ? ' critical' : ''}">`
    + `<span class="forensic-overview-label">${label}</span><strong>${c.isolateHtml(value)}</strong></div>`);
  return `<section class="forensic-overview" aria-label="Forensik-Überblick">${cards.join('')}</section>`;
}

// ---- 4. acquisition ----

function acquisition(c, report) {
  if (!present(report.analysis_quality)) return '';
  const quality = fields(report.analysis_quality);
  let first = `<strong>✓ ${c.t('forensic.readOnlyMode')}</strong>`;
  if (present(quality.sections_collected) && quality.sections_collected !== 0) {
    first += `<span class="forensic-acquisition-count">${c.isolateHtml(quality.sections_collected)} `
      + `${c.t('forensic.sectionsCollected')}</span>`;
  }
  const parts = [`<div>${first}</div>`];
  const sources = list(quality.sources);
  if (sources.length > 0) {
    parts.push(`<div class="forensic-source-list">${sources.map((s) => `<span>${c.isolateHtml(s)}</span>`).join('')}</div>`);
  }
  const limitations = list(quality.limitations);
  if (limitations.length > 0) {
    const items = limitations.map((code) => `<li>${c.isolateHtml(c.translateLimitation(code))}</li>`);
    parts.push(`<ul class="forensic-limitations">${items.join('')}</ul>`);
  }
  return `<section class="forensic-acquisition">${parts.join('')}</section>`;
}

// ---- 5. file-system drivers ----

function paragonDrivers(c, report) {
  if (!present(report.paragon_drivers)) return '';
  const drivers = fields(report.paragon_drivers);
  const row = (label, installed) => (installed === true
    ? c.forensicItem(label, c.t('tools.installed'), { className: 'success' })
    : c.forensicItem(label, c.t('tools.notInstalled'), { className: 'warning' }));
  return openSection(c, '🔧', 'tools.forensicParagonDrivers',
    grid([row('NTFS', drivers.ntfs), row('extFS (ext2/3/4)', drivers.extfs)]));
}

// ---- 6. device information ----

// Labels are fixed texts or language keys, marked with `langKey`.
const langKey = (name) => ({ key: name });
const labelText = (c, label) => (typeof label === 'string' ? label : c.t(label.key));

// [report key, label, value class]
const DEVICE_ROWS = [
  ['media_name', langKey('tools.forensicMediaName')],
  ['device_id', 'Identifier'],
  ['device_node', langKey('tools.forensicDevicePath')],
  ['protocol', langKey('tools.forensicProtocol')],
  ['disk_size', langKey('tools.forensicTotalSize')],
  ['block_size', langKey('tools.forensicBlockSize')],
  ['filesystem', langKey('tools.forensicFileSystem')],
  ['content_type', langKey('tools.forensicContentType')],
  ['volume_name', 'Volume'],
  ['mount_point', langKey('tools.mountPoint')],
  ['total_space', langKey('tools.forensicVolumeCapacity')],
  ['used_space', langKey('tools.forensicUsedSpace')],
  ['free_space', langKey('tools.forensicFreeSpace')],
  ['removable', langKey('tools.forensicRemovable')],
  ['read_only', langKey('tools.forensicReadOnly')],
  ['is_ssd', 'Solid State'],
  ['uuid', 'UUID', 'mono'],
  ['volume_uuid', 'Volume-UUID', 'mono'],
  ['smart_status', 'SMART'],
];

function deviceInfo(c, report) {
  const info = fields(report.disk_info);
  const cardReader = fields(report.usb_info).hardware_type === 'SD Card';
  const rows = [];
  for (const [key, label, className] of DEVICE_ROWS) {
    const value = info[key];
    if (!filled(value) || String(value).includes('Not applicable')) continue;
    if (key === 'smart_status' && cardReader) continue;
    rows.push(c.forensicItem(labelText(c, label), value, { className }));
  }
  return openSection(c, '📱', 'tools.forensicDeviceInfo', grid(rows));
}

// ---- 7. partitions ----

const CARD_STYLE = 'border: 1px solid #555; padding: 10px; margin: 5px 0; border-radius: 6px; '
  + 'background: rgba(0,0,0,0.15)';

function apfsVolumes(c, volumes) {
  const lines = volumes.map((entry) => {
    const volume = fields(entry);
    let line = `📁 <span class="forensic-apfs-id">${c.isolateHtml(filled(volume.volume_id) ? volume.volume_id : '-')}</span>`
      + ` - <span class="forensic-apfs-name">${c.isolateHtml(filled(volume.name) ? volume.name : '-')}</span><br>`
      + `Mount: ${c.isolateHtml(filled(volume.mount_point) ? volume.mount_point : c.t('tools.notMounted'))}`;
    if (present(volume.used) && volume.used !== '-') {
      line += ` | ${c.t('tools.usedSpace')}: ${c.isolateHtml(volume.used)}`;
    }
    if (present(volume.filevault) && volume.filevault !== '-' && volume.filevault !== 'No') {
      line += ` | FileVault: <span class="forensic-apfs-alert">${c.isolateHtml(volume.filevault)}</span>`;
    }
    return `<div class="forensic-apfs-volume">${line}</div>`;
  });
  return `<div class="forensic-apfs-volumes"><strong>📦 APFS Volumes (${volumes.length}):</strong>${lines.join('')}</div>`;
}

function partitionCard(c, entry, position) {
  const p = fields(entry);
  const id = filled(p.partition_id) ? p.partition_id : `Partition ${position}`;
  let title = `<span style="color: #81c784">📂 ${c.isolateHtml(id)}</span>`;
  if (filled(p.volume_name) && p.volume_name !== '-') {
    title += ` - <span style="color: #4fc3f7">${c.isolateHtml(p.volume_name)}</span>`;
  }
  const rows = [
    cardRow(c, c.t('tools.filesystem'), firstFilled(p.filesystem, p.partition_type, p.content_type, '-')),
    // The slice's volume capacity as diskutil words it, beside its used and free space.
    cardRow(c, `${c.t('tools.size')}:`, filled(p.total_space) ? p.total_space : '—'),
  ];
  if (present(p.apfs_container)) {
    rows.push(cardRow(c, 'APFS Container:', p.apfs_container));
  } else {
    rows.push(cardRow(c, `${c.t('tools.mountPoint')}:`, filled(p.mount_point) ? p.mount_point : c.t('tools.notMounted')));
  }
  if (filled(p.used_space)) rows.push(cardRow(c, `${c.t('tools.usedSpace')}:`, p.used_space));
  if (filled(p.free_space)) rows.push(cardRow(c, `${c.t('tools.freeSpace')}:`, p.free_space));
  const volumes = list(p.apfs_volumes);
  return `<div class="forensic-partition" style="${CARD_STYLE}"><strong>${title}</strong>`
    + grid(rows, GRID_BELOW_TITLE)
    + (volumes.length > 0 ? apfsVolumes(c, volumes) : '')
    + '</div>';
}

function partitions(c, report) {
  const entries = list(report.partitions);
  if (entries.length === 0) return '';
  const cards = entries.map((entry, index) => partitionCard(c, entry, index + 1));
  return openSection(c, '💾', 'tools.forensicPartitions',
    `<div class="forensic-partitions">${cards.join('')}</div>`, ` (${entries.length})`);
}

// ---- 8. USB information ----

const USB_LABELS = {
  product_name: langKey('tools.productName'),
  card_model: langKey('tools.cardModel'),
  manufacturer: langKey('tools.manufacturer'),
  manufacturer_id: langKey('tools.manufacturerId'),
  vendor_id: 'Vendor ID',
  product_id: 'Product ID',
  serial_number: langKey('tools.serialNumber'),
  usb_speed: langKey('tools.usbSpeed'),
  reader_link_speed: langKey('tools.readerSpeed'),
  power_allocation: langKey('tools.powerConsumption'),
  device_version: langKey('tools.deviceVersion'),
  location_id: 'Location ID',
  hardware_type: langKey('tools.deviceType'),
  manufacturing_date: langKey('tools.manufacturingDate'),
  sd_spec_version: langKey('tools.sdSpecVersion'),
  capacity: langKey('tools.capacity'),
  smart_status: 'SMART Status',
  reader_vendor_id: langKey('tools.readerVendor'),
};

function usbInfo(c, report) {
  const usb = fields(report.usb_info);
  const keys = Object.keys(usb);
  if (keys.length === 0) return '';
  const rows = [];
  for (const name of keys) {
    const value = usb[name];
    const shown = (typeof value === 'string' && value !== '') || (typeof value === 'number' && value !== 0);
    if (!shown) continue;
    // A key without a row, such as a bridge's `note`, is its own label.
    const label = Object.hasOwn(USB_LABELS, name) ? labelText(c, USB_LABELS[name]) : name;
    rows.push(c.forensicItem(label, value));
  }
  return openSection(c, '🔌', 'tools.forensicUsbInfo', grid(rows));
}

// ---- 9. partition layout text ----

function partitionLayout(c, report) {
  if (list(report.partitions).length > 0 || !nonBlankText(report.partition_layout)) return '';
  return openSection(c, '💾', 'tools.forensicPartitions',
    `<pre class="forensic-partition-raw">${c.escapeHtml(report.partition_layout)}</pre>`);
}

// ---- 10. boot structures ----

function bootStructures(c, report) {
  if (!present(report.boot_info)) return '';
  const facts = bootFacts(report);
  const { boot } = facts;
  let scheme = '—';
  if (facts.gpt && facts.protective) scheme = `GPT (${c.t('tools.forensicProtectiveMbr')})`;
  else if (facts.gpt) scheme = 'GPT';
  else if (facts.mbr) scheme = 'MBR';
  const type = bootType(c, facts);
  let bootable;
  if (facts.bootable) bootable = `✓ ${type}`;
  else bootable = `✗ ${type === null ? c.t('tools.notBootable') : type}`;

  const rows = [
    c.forensicItem(c.t('tools.forensicPartScheme'), scheme),
    c.forensicItem(c.t('tools.forensicMbrSignature'), facts.mbr ? '✓ (55AA)' : '✗'),
    c.forensicItem(c.t('tools.forensicEsp'), facts.efi ? '✓' : '✗'),
    c.forensicItem(c.t('tools.forensicBootable'), bootable),
  ];
  if (facts.iso) {
    rows.push(c.forensicItem('ISO 9660', '✓'));
    if (filled(boot.iso_volume_label)) rows.push(c.forensicItem('Volume Label', boot.iso_volume_label));
    rows.push(c.forensicItem('El Torito', boot.has_el_torito_boot === true ? '✓' : '✗'));
  }
  const gptLines = c.formatGptPartitions(boot.gpt_partitions);
  if (gptLines.length > 0) {
    rows.push(forensicRow(`${c.isolateHtml(c.t('tools.forensicGptParts'))}:`,
      gptLines.map((line) => c.isolateHtml(line)).join(' · '), { fullWidth: true }));
  }
  if (filled(boot.mbr_partitions) && boot.mbr_partitions !== 'none') {
    rows.push(c.forensicItem(c.t('tools.forensicMbrPartitions'), boot.mbr_partitions, { fullWidth: true }));
  }
  if (filled(boot.gpt_disk_guid)) {
    rows.push(c.forensicItem('GPT Disk GUID', boot.gpt_disk_guid, { className: 'mono', fullWidth: true }));
  }
  return openSection(c, '🚀', 'tools.forensicBootInfo', grid(rows));
}

// ---- 11. detected file systems ----

function detectedFilesystems(c, report) {
  const findings = list(fields(report.filesystem_signatures).detected_filesystems);
  if (findings.length === 0) return '';
  const items = findings.map((name) => `<div class="forensic-fs-item"><span class="fs-name">${c.isolateHtml(name)}</span></div>`);
  return openSection(c, '📂', 'tools.forensicFilesystems', `<div class="forensic-filesystems">${items.join('')}</div>`);
}

// ---- 12. Linux file-system details ----

const shownValue = (value) => present(value) && value !== '' && !(Array.isArray(value) && value.length === 0);

// Values of this section are markup built piece by piece: a list one isolated entry
// at a time, a figure isolated apart from the words added to it.
function linuxFilesystem(c, entry) {
  const fs = fields(entry);
  const sizeText = (value) => c.isolateHtml(typeof value === 'number' && Number.isFinite(value) ? c.formatBytes(value) : '-');
  const each = (value) => (Array.isArray(value)
    ? value.map((item) => c.isolateHtml(item)).join(', ')
    : c.isolateHtml(c.forensicValue(value)));
  const rows = [];
  const row = (label, key, html, options) => {
    if (shownValue(fs[key])) rows.push(forensicRow(`${c.isolateHtml(label)}:`, html === undefined ? each(fs[key]) : html, options));
  };
  row('UUID', 'uuid');
  row('Label', 'label');
  row(c.t('tools.size'), 'total_bytes', sizeText(fs.total_bytes));
  row(c.t('tools.usedSpace'), 'used_bytes',
    sizeText(fs.used_bytes) + (present(fs.used_percent) ? ` (${c.isolateHtml(fs.used_percent)}%)` : ''));
  row(c.t('tools.freeSpace'), 'free_bytes', sizeText(fs.free_bytes));
  row(c.t('tools.forensicBlockSize'), 'block_size_bytes', sizeText(fs.block_size_bytes));
  row(c.t('tools.forensicInodeSize'), 'inode_size_bytes', sizeText(fs.inode_size_bytes));
  row(c.t('tools.forensicInodes'), 'inode_count', each(fs.inode_count)
    + (present(fs.free_inodes) ? ` (${c.isolateHtml(fs.free_inodes)} ${c.escapeHtml(c.t('tools.forensicFreeSuffix'))})` : ''));
  row(c.t('tools.forensicState'), 'state');
  row(c.t('tools.forensicJournal'), 'has_journal',
    c.isolateHtml(c.t(fs.has_journal === true ? 'tools.forensicPresent' : 'tools.forensicNotPresent')));
  row(c.t('tools.forensicRecovery'), 'needs_recovery',
    c.isolateHtml(c.t(fs.needs_recovery === true ? 'tools.forensicRequired' : 'tools.forensicNotRequired')));
  row(c.t('tools.forensicLastMounted'), 'last_mounted_at');
  row(c.t('tools.forensicLastWritten'), 'last_written_at');
  row(c.t('tools.forensicLastChecked'), 'last_checked_at');
  row(c.t('tools.forensicEncryption'), 'cipher',
    each(fs.cipher) + (filled(fs.cipher_mode) ? ` · ${c.isolateHtml(fs.cipher_mode)}` : ''));
  row(c.t('tools.forensicLuksVersion'), 'luks_version');
  row(c.t('tools.forensicFeatures'), 'features', undefined, { fullWidth: true });

  const title = `🐧 ${c.isolateHtml(filled(fs.filesystem) ? fs.filesystem : c.t('tools.forensicLinuxFs'))}`
    + ` (${c.isolateHtml(filled(fs.partition) ? fs.partition : '-')})`;
  return `<div class="forensic-partition"><strong>${title}</strong>${grid(rows, GRID_BELOW_TITLE)}</div>`;
}

function linuxFilesystems(c, report) {
  const entries = list(fields(report.linux_filesystem_details).filesystems);
  if (entries.length === 0) return '';
  return openSection(c, '🐧', 'tools.forensicLinuxFsDetails', entries.map((entry) => linuxFilesystem(c, entry)).join(''));
}

// ---- 13. content analysis ----

function contentAnalysis(c, report) {
  if (!present(report.content_analysis)) return '';
  const content = fields(report.content_analysis);
  const rows = [];
  if (present(content.total_items)) {
    rows.push(c.forensicItem(c.t('tools.forensicTotalItems'), c.formatCountBreakdown(content.total_items, content.user_items)));
  }
  const systems = list(content.detected_os);
  if (systems.length > 0) {
    rows.push(forensicRow(`${c.isolateHtml(c.t('tools.forensicDetectedOS'))}:`,
      systems.map((name) => c.isolateHtml(name)).join(', ')));
  }
  const topLevel = list(content.top_level_items);
  if (topLevel.length > 0) {
    rows.push(`<div class="forensic-item full-width"><span class="forensic-label">${c.t('tools.forensicTopLevel')}:</span></div>`);
    rows.push(`<div class="forensic-toplevel">${topLevel.map((name) => `<span class="toplevel-item">${c.isolateHtml(name)}</span>`).join('')}</div>`);
  }
  return openSection(c, '📁', 'tools.forensicContent', grid(rows));
}

// ---- 14. to 17. keyed sections ----

// A list shown one entry per line is markup of its own: each entry escaped and
// isolated, then joined with line breaks, and not escaped again.
function linesRow(c, label, entries) {
  return forensicRow(`${c.isolateHtml(label)}:`, entries.map((entry) => c.isolateHtml(entry)).join('<br>'));
}

// A missing figure stays missing (the row shows "—") rather than the word "null".
const exactBytes = (c, value) => (filled(value) ? c.formatBytesExact(value) : value);

function specialStructures(c, report) {
  if (!present(report.special_structures)) return '';
  const special = fields(report.special_structures);
  const rows = Object.keys(special).map((key) => {
    const value = special[key];
    const label = c.fieldLabel(key);
    if (Array.isArray(value)) return linesRow(c, label, value);
    if (typeof value === 'boolean') return c.forensicItem(label, c.formatBool(value));
    return c.forensicItem(label, value);
  });
  return openSection(c, '🔎', 'tools.forensicSpecial', grid(rows));
}

function hardwareDetails(c, report) {
  if (!present(report.hardware_info)) return '';
  const hardware = fields(report.hardware_info);
  const rows = Object.keys(hardware).map((key) => {
    const value = hardware[key];
    const label = c.fieldLabel(key);
    if (typeof value === 'boolean') return c.forensicItem(label, c.formatBool(value));
    if (key.endsWith('_bytes')) return c.forensicItem(label, exactBytes(c, value));
    return c.forensicItem(label, value);
  });
  return disclosure(c, '🔧', 'tools.forensicHardwareInfo', grid(rows));
}

function usbController(c, report) {
  if (!present(report.controller_info)) return '';
  const controller = fields(report.controller_info);
  const rows = Object.keys(controller).map((key) => c.forensicItem(c.fieldLabel(key), controller[key]));
  return disclosure(c, '🎛️', 'tools.forensicController', grid(rows));
}

// The system profile's own yes and no words are texts and pass as they are.
function storageDetails(c, report) {
  if (!present(report.storage_info)) return '';
  const storage = fields(report.storage_info);
  const rows = Object.keys(storage).map((key) => {
    const value = storage[key];
    const label = c.fieldLabel(key);
    if (key.includes('bytes')) return c.forensicItem(label, exactBytes(c, value));
    if (typeof value === 'boolean') return c.forensicItem(label, c.formatBool(value));
    return c.forensicItem(label, value);
  });
  return disclosure(c, '💿', 'tools.forensicStorageInfo', grid(rows));
}

// ---- 18. MBR analysis ----

function mbrAnalysis(c, report) {
  const entries = list(fields(report.mbr_analysis).partition_entries);
  if (entries.length === 0) return '';
  const lines = entries.map((item) => {
    const entry = fields(item);
    return `<div class="forensic-partition"><strong>${c.t('tools.partition')} ${c.isolateHtml(entry.number)}</strong>`
      + ` [${c.isolateHtml(entry.type_hex)}] ${c.isolateHtml(entry.type_name)}`
      + `${entry.bootable === true ? ' 🚀 Boot' : ''}</div>`;
  });
  return disclosure(c, '📀', 'tools.forensicMbrAnalysis', lines.join(''));
}

// ---- 19. GPT analysis ----

function gptAnalysis(c, report) {
  if (!present(report.gpt_analysis)) return '';
  const gpt = fields(report.gpt_analysis);
  const rows = [
    c.forensicItem(c.t('forensic.signature'), gpt.gpt_signature),
    c.forensicItem(c.t('forensic.valid'), c.formatBool(gpt.valid_gpt)),
  ];
  if (filled(gpt.gpt_revision)) rows.push(c.forensicItem('Revision', gpt.gpt_revision));
  return disclosure(c, '📦', 'tools.forensicGptAnalysis', grid(rows));
}

// ---- 20. file-system details ----

function fileList(c, items) {
  return `<div class="forensic-filelist">${items.join('')}</div>`;
}

function filesystemDetails(c, report) {
  if (!present(report.filesystem_details)) return '';
  const details = fields(report.filesystem_details);
  const rows = [];
  if (present(details.total_file_count)) {
    rows.push(c.forensicItem(c.t('forensic.files'), c.formatCountBreakdown(details.total_file_count, details.user_file_count)));
  }
  if (present(details.directory_count)) {
    rows.push(c.forensicItem(c.t('tools.directories'),
      c.formatCountBreakdown(details.directory_count, details.user_directory_count)));
  }
  if (present(details.hidden_files_count)) rows.push(c.forensicItem(c.t('tools.hiddenFiles'), details.hidden_files_count));
  if (present(details.symlink_count)) rows.push(c.forensicItem('Symlinks', details.symlink_count));
  if (filled(details.capacity_percent)) rows.push(c.forensicItem(c.t('tools.capacity'), details.capacity_percent));
  if (filled(details.inode_usage_percent)) {
    rows.push(c.forensicItem(c.t('tools.forensicInodeUsage'), details.inode_usage_percent));
  }

  const parts = [grid(rows)];
  const largest = list(details.largest_files);
  if (largest.length > 0) {
    parts.push(subsection(c, 'tools.forensicLargestFiles', fileList(c, largest.map((item) => {
      const file = fields(item);
      const size = Math.trunc(Number(file.size_bytes));
      return `<div class="forensic-file-item"><span class="file-size">${c.escapeHtml(c.formatBytes(Number.isFinite(size) ? size : 0))}</span>`
        + `<span class="file-path">${c.isolateHtml(file.path)}</span></div>`;
    }))));
  }
  const types = list(details.file_type_distribution);
  if (types.length > 0) {
    const badges = types.map((item) => {
      const type = fields(item);
      return `<span class="forensic-type-badge">${c.isolateHtml(type.extension)} (${c.isolateHtml(type.count)})</span>`;
    });
    parts.push(subsection(c, 'tools.forensicFileTypes', `<div class="forensic-types">${badges.join('')}</div>`));
  }
  const recent = list(details.recently_modified);
  if (recent.length > 0) {
    parts.push(subsection(c, 'tools.forensicRecent', fileList(c, recent.map((path) =>
      `<div class="forensic-file-item"><span class="file-path">${c.isolateHtml(path)}</span></div>`))));
  }
  return openSection(c, '📁', 'tools.forensicFsDetails', parts.join(''));
}

// ---- 21. SMART data ----

// Field groups of `smart_info`: [icon, title (a language key, or a fixed text),
// booleans as yes and no marks, [field, label key]...]. Fields the record holds
// but no group names (a card's SD version and date) stay out.
const SMART_GROUPS = [
  ['📱', langKey('tools.forensicDeviceInfo'), true, [
    ['model_family', 'tools.smartModelFamily'], ['device_model', 'tools.smartDeviceModel'],
    ['manufacturer', 'tools.manufacturer'], ['serial_number', 'tools.smartSerial'],
    ['firmware_version', 'tools.smartFirmware'], ['device_type', 'tools.smartDeviceType'],
    ['capacity', 'tools.smartCapacity'], ['logical_block_size', 'tools.smartLogicalBlockSize'],
    ['physical_block_size', 'tools.smartPhysicalBlockSize'], ['rotation_rate', 'tools.smartRotationRate'],
    ['form_factor', 'tools.smartFormFactor']]],
  ['🔌', langKey('tools.interface'), false, [
    ['protocol', 'tools.smartProtocol'], ['ata_version', 'tools.smartAtaVersion'],
    ['sata_version', 'tools.smartSataVersion'], ['interface_speed_max', 'tools.smartMaxSpeed'],
    ['interface_speed_current', 'tools.smartCurrentSpeed']]],
  ['⚙️', langKey('tools.capabilitiesStatus'), true, [
    ['smart_supported', 'tools.smartSupported'], ['smart_enabled', 'tools.smartEnabled'],
    ['health_status', 'tools.smartHealthStatus'], ['trim_supported', 'tools.smartTrimSupported'],
    ['write_cache_enabled', 'tools.smartWriteCacheEnabled'],
    ['read_lookahead_enabled', 'tools.smartReadLookaheadEnabled'],
    ['ata_security_enabled', 'tools.smartSecurityEnabled'], ['ata_security_frozen', 'tools.smartSecurityFrozen']]],
  ['🌡️', 'Temperature', false, [
    ['temperature', 'tools.smartTemperature'], ['sct_temperature_current', 'tools.smartTempCurrent'],
    ['sct_temperature_lifetime_min', 'tools.smartTempLifetimeMin'],
    ['sct_temperature_lifetime_max', 'tools.smartTempLifetimeMax'],
    ['sct_temperature_op_limit', 'tools.smartTempOpLimit']]],
  ['📊', langKey('tools.usageStatistics'), false, [
    ['power_on_hours', 'tools.smartPowerOnHours'], ['power_cycle_count', 'tools.smartPowerCycleCount'],
    ['total_data_written', 'tools.smartTotalWritten'], ['total_data_read', 'tools.smartTotalRead'],
    ['endurance_used_percent', 'tools.smartEnduranceUsed'], ['spare_available_percent', 'tools.smartSpareAvailable']]],
  ['🧪', langKey('tools.selfTestLogs'), false, [
    ['self_test_status', 'tools.smartSelfTestStatus'], ['self_test_short_minutes', 'tools.smartShortTestMinutes'],
    ['self_test_extended_minutes', 'tools.smartExtendedTestMinutes'], ['error_log_count', 'tools.smartErrorLogCount'],
    ['self_test_log_count', 'tools.smartSelfTestLogCount']]],
  ['💾', langKey('tools.sectorHealth'), false, [
    ['reallocated_sectors', 'tools.smartReallocatedSectors'], ['pending_sectors', 'tools.smartPendingSectors'],
    ['uncorrectable_sectors', 'tools.smartUncorrectableSectors']]],
];

const SMART_HEADER = ['ID', 'Attribute', 'Value', 'Worst', 'Thresh', 'Raw', 'Flags', 'Status'];

// A field's text as the record gives it: null shows empty, a formatted text or a
// count unchanged ("Not applicable" and "" included).
function smartValue(c, value, marks) {
  if (marks && typeof value === 'boolean') return value ? `✅ ${c.t('common.yes')}` : `❌ ${c.t('common.no')}`;
  return present(value) ? String(value) : '';
}

function smartGroup(c, smart, [icon, title, marks, entries], always) {
  const rows = entries.filter(([field]) => Object.hasOwn(smart, field))
    .map(([field, key]) => forensicRow(`${c.escapeHtml(c.t(key))}:`, c.isolateHtml(smartValue(c, smart[field], marks))));
  if (rows.length === 0 && !always) return '';
  return `<div class="forensic-subsection"><strong>${icon} ${c.escapeHtml(labelText(c, title))}:</strong>${grid(rows)}</div>`;
}

// "-" stands for a key the row lacks; a null figure (the drive gave none) is an empty cell.
function attributeCell(c, entry, key, nullText) {
  if (!Object.hasOwn(entry, key)) return '-';
  const value = entry[key];
  if (value === null) return nullText;
  return value === '' && nullText === '-' ? '-' : c.isolateHtml(value);
}

function attributeTable(c, rows) {
  const head = SMART_HEADER.map((name) => `<th>${name}</th>`).join('');
  const body = rows.map((item) => {
    const entry = fields(item);
    const warning = entry.prefailure === true;
    const cells = [
      attributeCell(c, entry, 'id', '-'), attributeCell(c, entry, 'name', '-'),
      attributeCell(c, entry, 'value', ''), attributeCell(c, entry, 'worst', ''),
      attributeCell(c, entry, 'threshold', ''), attributeCell(c, entry, 'raw_value', ''),
      attributeCell(c, entry, 'flags', '-'), warning ? '⚠️ Pre-fail' : '✅ OK',
    ].map((cell) => `<td>${cell}</td>`).join('');
    return `<tr${warning ? ' class="prefailure-warning"' : ''}>${cells}</tr>`;
  });
  return `<div class="forensic-subsection"><strong>📋 ${c.t('tools.fullSmartAttributes')}:</strong>`
    + '<div class="smart-attributes-table-container"><table class="smart-attributes-table">'
    + `<thead><tr>${head}</tr></thead><tbody>${body.join('')}</tbody></table></div></div>`;
}

function smartData(c, report) {
  if (!present(report.smart_info)) return '';
  const smart = fields(report.smart_info);
  const groups = SMART_GROUPS.map((group, index) => smartGroup(c, smart, group, index === 0));
  const attributes = list(smart.attributes_table);
  if (attributes.length > 0) groups.push(attributeTable(c, attributes));
  return openSection(c, '🔬', 'tools.forensicSmart', groups.join(''));
}

// ---- 22. MBR checksums ----

function mbrChecksums(c, report) {
  if (!present(report.sector_checksums)) return '';
  const sums = fields(report.sector_checksums);
  const rows = [];
  if (filled(sums.mbr_md5)) rows.push(c.forensicItem('MD5', sums.mbr_md5, { className: 'mono', fullWidth: true }));
  if (filled(sums.mbr_sha256)) rows.push(c.forensicItem('SHA256', sums.mbr_sha256, { className: 'mono', fullWidth: true }));
  return disclosure(c, '🔐', 'tools.forensicChecksums', grid(rows));
}

// ---- 23. raw header ----

function rawHeader(c, report) {
  if (typeof report.raw_header_hex !== 'string' || report.raw_header_hex === '') return '';
  return disclosure(c, '🔢', 'tools.forensicRawHeader',
    `<pre class="forensic-hexdump">${c.escapeHtml(report.raw_header_hex)}</pre>`);
}

const SECTIONS = [
  scanNote, header, overview, acquisition, paragonDrivers, deviceInfo, partitions, usbInfo, partitionLayout,
  bootStructures, detectedFilesystems, linuxFilesystems, contentAnalysis, specialStructures, hardwareDetails,
  usbController, storageDetails, mbrAnalysis, gptAnalysis, filesystemDetails, smartData, mbrChecksums, rawHeader,
];

// `helpers`: t, escapeHtml, formatBytes, formatBytesExact, forensicValue,
// forensicItem, formatCountBreakdown, formatGptPartitions, fieldLabel, formatBool,
// translateLimitation (see main.js).
export function createForensicRenderer(helpers) {
  const c = { ...helpers };
  return function renderForensicReport(report) {
    const r = fields(report);
    return `<div class="forensic-report">${SECTIONS.map((section) => section(c, r)).join('')}</div>`;
  };
}

// ---- exports ----

// The summary's "first of": a value that is there and says something; 0, false and
// "" say nothing here. null when none does.
function firstOf(...values) {
  const found = values.find((value) => present(value) && value !== '' && value !== 0 && value !== false);
  return found === undefined ? null : found;
}

// The JSON export document, schema 1.1: what the report is, a summary of the disk,
// how it was acquired, and the whole report unchanged as the evidence.
export function buildForensicJsonExport(report, language = 'de') {
  const r = fields(report);
  const info = fields(r.disk_info);
  const about = { type: 'forensic-usb-analysis' };
  if (present(r.timestamp)) about.created_at = r.timestamp;
  about.language = language;
  about.read_only = fields(r.analysis_quality).mode === 'read_only';
  const detected = fields(r.filesystem_signatures).detected_filesystems;
  return {
    schema_version: '1.1',
    report: about,
    summary: {
      device: firstOf(info.media_name, info.device_id, r.disk_id),
      disk_identifier: firstOf(r.disk_id, info.device_id),
      capacity: firstOf(info.disk_size),
      filesystem: firstOf(info.filesystem, info.content_type),
      partition_count: list(r.partitions).length,
      bootable: countsAsBootable(r),
      smart_health: firstOf(fields(r.smart_info).health_status, info.smart_status),
      detected_filesystems: detected === undefined ? [] : detected,
    },
    acquisition: present(r.analysis_quality) ? r.analysis_quality : { mode: 'read_only', sources: [], limitations: [] },
    evidence: report,
  };
}

// One document that opens in any browser without other files: the report style
// sheet inline and no script. Title and language are escaped here; the rendered
// report has escaped its own values.
export function standaloneReport({ result, render, styles, title, language }) {
  return '<!DOCTYPE html>'
    + `<html lang="${escapeHtml(language)}"><head><meta charset="UTF-8">`
    + '<meta name="viewport" content="width=device-width,initial-scale=1">'
    + `<title>${escapeHtml(title)}</title><style>${styles}</style></head>`
    + `<body class="forensic-export">${render(result)}</body></html>`;
}
