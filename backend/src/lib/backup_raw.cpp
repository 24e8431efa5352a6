/*
 * Backs up a drive's raw bytes to a destination, either the whole drive or just the length of the
 * ISO file system found on it. The page command decodes its arguments and runs the blocking part
 * under an operation guard. That part settles the byte count, unmounts the drive, passes a job to
 * the process runner and asks for the drive to be mounted again. While the job runs, LineHandler
 * turns its "BYTES:" lines into progress events measured against the same byte count.
 */
#include "backup_raw.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "device_gate.hpp"
#include "disks.hpp"
#include "embedded_scripts.hpp"
#include "operations.hpp"
#include "process.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "target_safety.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace backup_raw {
namespace {

constexpr const char* NO_ISO = "Kein gültiges ISO-9660-Dateisystem zur Extraktion gefunden";

// Spelled out as ranges so that the answer does not depend on the locale or on the sign of char.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Describes the copy for the process runner. "disk4" becomes "/dev/rdisk4", the unbuffered device;
// the identifier is inserted unchecked, so callers validate it first.
MapJson backup_job(const std::string& destination, const std::string& disk_id, uint64_t size, uint32_t uid,
                   uint32_t gid) {
  MapJson job;
  job["destination"] = destination;
  job["device"] = "/dev/r" + disk_id;
  job["gid"] = gid;
  job["mode"] = "backup";
  job["size"] = size;
  job["uid"] = uid;
  return job;
}

// Returns a command only for "/dev/r" followed by at least one ASCII letter or digit and nothing
// else: "/dev/rdisk4" passes, "/dev/r" and "/dev/rdisk4/x" do not. The device is an argument of
// its own, not part of the script text.
std::optional<std::vector<std::string>> iso_probe_command(std::string_view python, std::string_view raw_device) {
  constexpr std::string_view prefix = "/dev/r";
  if (!raw_device.starts_with(prefix) || raw_device.size() == prefix.size()) return std::nullopt;
  for (char c : raw_device.substr(prefix.size()))
    if (!is_ascii_alnum(c)) return std::nullopt;
  return std::vector<std::string>{std::string(python), "-I", "-c", std::string(embedded_scripts::iso_size_probe_py),
                                  std::string(raw_device)};
}

std::optional<uint64_t> parse_iso_probe_output(std::string_view out) {
  // Held in a variable because the loop works on views, which need the decoded text to stay alive.
  std::string decoded = text::utf8_lossy(out);
  for (std::string_view line : text::split_lines(decoded)) {
    constexpr std::string_view key = "ISO_SIZE:";
    if (!line.starts_with(key)) continue;
    // A marked line whose number does not parse is passed over, and the search goes on with the
    // next line.
    if (auto n = text::parse_u64(line.substr(key.size()))) return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_bytes_line(std::string_view line) {
  constexpr std::string_view key = "BYTES:";
  if (!line.starts_with(key)) return std::nullopt;
  return text::parse_u64(line.substr(key.size()));
}

// Each way to fail, from a missing interpreter to output without a usable size, gives nullopt, so
// the caller has a single case to report.
std::optional<uint64_t> detect_iso_size_with_sudo(const std::string& raw_device, const std::string& password) {
  auto python = tools::get_root_python3_path();
  if (!python) return std::nullopt;
  auto probe = iso_probe_command(*python, raw_device);
  if (!probe) return std::nullopt;
  // "-k": a cached credential never stands in for the password; "-I": root's
  // interpreter ignores the user's environment and site folder.
  std::vector<std::string> argv{"/usr/bin/sudo", "-k", "-S", "-p", ""};
  argv.insert(argv.end(), probe->begin(), probe->end());
  // sudo's "-S" reads the password from standard input up to the newline, which keeps it out of
  // the argument list that other processes can see.
  auto out = process::run(argv, password + "\n");
  if (!out) return std::nullopt;
  return parse_iso_probe_output(out->out);
}

Result<std::string> backup_blocking(AppHandle& app, const std::string& disk_id, const std::string& destination,
                                    const std::string& password, bool extract_iso) {
  // Comes first because the identifier is pasted into device paths and commands below.
  if (!device_gate::is_valid_disk_id(disk_id)) return fail("Invalid disk identifier");
  auto disk_size = disks::get_disk_size(disk_id);
  if (!disk_size) return fail(disk_size.error());
  const std::string raw_device = "/dev/r" + disk_id;
  uint64_t total = *disk_size;
  if (extract_iso) {
    // Read while the drive's volumes are still mounted, so a refusal leaves it as it was.
    auto iso = detect_iso_size_with_sudo(raw_device, password);
    // A size of zero or one beyond the end of the drive is refused like a missing file system, so
    // total stays between 1 and the drive's size.
    if (!iso || *iso == 0 || *iso > *disk_size) return fail(NO_ISO);
    total = *iso;
  }
  if (auto unmounted = target_safety::ensure_disk_unmounted(disk_id); !unmounted) return fail(unmounted.error());

  MapJson job = backup_job(destination, disk_id, total, ::getuid(), ::getgid());
  // The result is kept instead of returned at once, so that the mount request below also follows a
  // failed or cancelled copy.
  Status run = process_runner::run(job, password, CANCEL_BACKUP, LineHandler(app, total));

  process::Options quiet;
  quiet.pipe_stdin = false;
  (void)process::run({disks::DISKUTIL, "mountDisk", "/dev/" + disk_id}, {}, quiet);

  // Only the copy decides the reply; the outcome of mounting is ignored.
  if (!run) return fail(run.error());
  progress::emit_progress(app, 100, "Sicherung vollständig", "backup");
  return "Sicherung vollständig abgeschlossen";
}

Result<Json> backup_usb_raw(AppHandle& app, const Args& args) {
  // "diskSize" is required of the page but never used: the size always comes from the drive.
  auto a = args.decode<std::string, std::string, uint64_t, std::string, std::optional<bool>>(
      "diskId", "destination", "diskSize", "password", "extractIso");
  if (!a) return fail(a.error());
  auto& [disk_id, destination, disk_size, password, extract_iso] = *a;
  (void)disk_size;
  // The guard lives until the work, remount included, has returned.
  auto reply = operations::run_long_running<std::string>(
      app, disk_id, CANCEL_BACKUP, operations::Start::clear_then_announce, [&](operations::Guard) {
        return backup_blocking(app, disk_id, destination, password, extract_iso.value_or(false));
      });
  if (!reply) return fail(reply.error());
  return Json(*reply);
}

// Lines without a readable byte count are dropped silently. With ISO extraction total_ is the
// ISO's size, so the percentage refers to the part being copied, not to the whole drive.
void LineHandler::operator()(std::string_view line) const {
  auto copied = parse_bytes_line(line);
  if (!copied) return;
  uint32_t percent = text::percent_of(*copied, total_);
  progress::emit_progress(app_, percent, fmt::format("{}% gesichert", percent), "backup");
}

}  // namespace backup_raw
