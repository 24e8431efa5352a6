/*
 * Copies a drive, or just the ISO file system at its start, into a file through the supervisor.
 * The command decodes the page's arguments and registers the operation, and backup_blocking then
 * does the work in a fixed order: checks, size, optional ISO probe, unmount, copy, remount. The
 * byte total settled before the unmount goes both into the job and into the line handler, so the
 * progress shown is measured against what is really copied.
 */
#include "backup_raw.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "device_gate.hpp"
#include "disks.hpp"
#include "diskutil.hpp"
#include "embedded_scripts.hpp"
#include "operations.hpp"
#include "privileged.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "supervisor_lines.hpp"
#include "target_safety.hpp"
#include "text.hpp"

namespace backup_raw {
namespace {

constexpr const char* NO_ISO = "Kein gültiges ISO-9660-Dateisystem zur Extraktion gefunden";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

MapJson backup_job(const std::string& destination, const std::string& disk_id, uint64_t size, uint32_t uid,
                   uint32_t gid) {
  MapJson job;
  job["destination"] = destination;
  job["device"] = "/dev/r" + disk_id;
  job["gid"] = gid;
  job["mode"] = "backup";
  // Bytes to copy: the whole drive, or only the ISO length when that option is on.
  job["size"] = size;
  job["uid"] = uid;
  return job;
}

bool is_probe_device(std::string_view raw_device) {
  constexpr std::string_view prefix = "/dev/r";
  // The bare prefix is refused separately, because all_of on an empty rest would be true.
  if (!raw_device.starts_with(prefix) || raw_device.size() == prefix.size()) return false;
  return std::ranges::all_of(raw_device.substr(prefix.size()), is_ascii_alnum);
}

std::optional<uint64_t> parse_iso_probe_output(std::string_view out) {
  std::string decoded = text::utf8_lossy(out);
  for (std::string_view line : text::split_lines(decoded)) {
    constexpr std::string_view key = "ISO_SIZE:";
    if (!line.starts_with(key)) continue;
    // A marked line whose number does not parse is passed over and the search goes on, so the
    // first readable size wins.
    if (auto n = text::parse_u64(line.substr(key.size()))) return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_bytes_line(std::string_view line) {
  auto bytes = supervisor_lines::progress(line, "BYTES");
  // A count that comes with an extra part is not taken as copy progress here.
  if (!bytes || bytes->extra) return std::nullopt;
  return bytes->count;
}

std::optional<uint64_t> detect_iso_size_with_sudo(const std::string& raw_device, const std::string& password) {
  // Checked before the path becomes an argument of a root process: "/dev/rdisk4" passes, while
  // "/dev/rdisk4/x" fails on the second slash, which is neither letter nor digit.
  if (!is_probe_device(raw_device)) return std::nullopt;
  auto command = privileged::root_python_command(embedded_scripts::iso_size_probe_py, {raw_device});
  if (!command) return std::nullopt;
  auto out = privileged::run_as_root(password, std::move(*command));
  if (!out) return std::nullopt;
  return parse_iso_probe_output(out->out);
}

Result<std::string> backup_blocking(AppHandle& app, const std::string& disk_id, const std::string& destination,
                                    const std::string& password, bool extract_iso) {
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  // Nothing of the drive is touched before it is known to be a removable target and
  // the password is known to be right.
  if (auto checked = target_safety::ensure_target_and_password(disk_id, password); !checked)
    return fail(checked.error());
  auto disk_size = disks::get_disk_size(disk_id);
  if (!disk_size) return fail(disk_size.error());
  const std::string raw_device = "/dev/r" + disk_id;
  uint64_t total = *disk_size;
  if (extract_iso) {
    // Read while the drive's volumes are still mounted, so a refusal leaves it as it was.
    auto iso = detect_iso_size_with_sudo(raw_device, password);
    // One message covers a failed probe, a zero length and a length beyond the end of the drive. A
    // length equal to the drive's size is accepted.
    if (!iso || *iso == 0 || *iso > *disk_size) return fail(NO_ISO);
    // From here on the ISO length replaces the drive size. With a 3 GB file system on a 16 GB
    // drive, the job asks for 3 GB and the percentage is taken of 3 GB.
    total = *iso;
  }
  if (auto unmounted = target_safety::ensure_disk_unmounted(disk_id); !unmounted) return fail(unmounted.error());

  // The ids are taken in this process, which runs as the user; inside the supervisor, started as
  // root, the same calls would name root.
  MapJson job = backup_job(destination, disk_id, total, ::getuid(), ::getgid());
  Status run = process_runner::run(job, password, CANCEL_BACKUP, LineHandler(app, total));

  (void)diskutil::run({"mountDisk", "/dev/" + disk_id});

  // Looked at only after the remount, so a failed or cancelled copy gives the volumes back as
  // well. The closing 100 % event is sent for a successful run alone.
  if (!run) return fail(run.error());
  progress::emit_progress(app, 100, "Sicherung vollständig", "backup");
  return "Sicherung vollständig abgeschlossen";
}

Result<Json> backup_usb_raw_command(AppHandle& app, const Args& args) {
  // "diskSize" is required of the page but never used: the size always comes from the drive.
  auto a = args.decode<std::string, std::string, uint64_t, std::string, std::optional<bool>>(
      "diskId", "destination", "diskSize", "password", "extractIso");
  if (!a) return fail(a.error());
  // These names refer into `a`, and the lambda below captures them by reference, so `a` has to
  // stay alive until the run is over.
  auto& [disk_id, destination, disk_size, password, extract_iso] = *a;
  (void)disk_size;
  // The guard lives until the work, remount included, has returned.
  auto reply = operations::run_long_running<std::string>(
      app, disk_id, CANCEL_BACKUP, operations::Start::clear_then_announce, [&](operations::Guard) {
        // A missing extractIso means a copy of the whole drive.
        return backup_blocking(app, disk_id, destination, password, extract_iso.value_or(false));
      });
  if (!reply) return fail(reply.error());
  return Json(*reply);
}

void LineHandler::operator()(std::string_view line) const {
  auto copied = parse_bytes_line(line);
  if (!copied) return;
  uint32_t percent = text::percent_of(*copied, total_);
  progress::emit_progress(app_, percent, fmt::format("{}% gesichert", percent), "backup");
}

}  // namespace backup_raw
