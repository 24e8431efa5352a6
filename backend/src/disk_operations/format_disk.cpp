/*
 * Erases a drive into a new volume and, on request, starts APFS encryption on it. The command
 * entry decodes the arguments and hands them to format_disk_blocking, which checks target and
 * request, unmounts the drive, and runs one root shell command whose output lines become progress
 * events. Encryption comes afterwards as a separate diskutil call, because the volume to encrypt
 * has to be looked up on the freshly erased drive. Cancelling goes through the shared CANCEL_TOOLS
 * flag.
 */
#include "format_disk.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "diskutil.hpp"
#include "operations.hpp"
#include "plist_scanner.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "target_safety.hpp"
#include "text.hpp"

namespace format_disk {
namespace {

constexpr auto FILE_SYSTEMS = std::to_array<FileSystem>({
    {"FAT32", "MS-DOS FAT32", false},
    {"ExFAT", "ExFAT", false},
    {"APFS", "APFS", false},
    {"HFS+", "JHFS+", false},
    {"NTFS", "UFSD_NTFS", true},
    {"ext2", "UFSD_EXTFS", true},
    {"ext3", "UFSD_EXTFS3", true},
    {"ext4", "UFSD_EXTFS4", true},
});

constexpr size_t MAX_NAME_CHARS = 11;

// diskutil reads the passphrase as one line of text; a NUL byte would cut it short
// without the user knowing which passphrase the volume got.
Status check_passphrase(std::string_view passphrase) {
  if (passphrase.find('\0') != std::string_view::npos)
    return fail(fmt::format("Passphrase konnte nicht übergeben werden: {}", os_error_text(EINVAL)));
  return {};
}

// Unicode letters (the Alphabetic property) and numbers (Nd, Nl, No): the set a user
// means by "letters and digits" in any script, wider than the C library's iswalnum.
bool is_letter_or_digit(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

std::optional<FileSystem> map_file_system(std::string_view value) {
  for (const auto& fs : FILE_SYSTEMS)
    if (fs.value == value) return fs;
  return std::nullopt;
}

std::string_view scheme_token(std::string_view scheme) { return scheme == "MBR" ? "MBR" : "GPT"; }

// Walks the name by code point and copies the accepted ones byte for byte, so multi-byte letters
// stay whole and the limit counts characters, not bytes. "Mein Stick!" becomes "MeinStick": the
// space and the exclamation mark are dropped and do not count towards the limit. Quotes, "$",
// backticks and backslashes fall out the same way, which build_command relies on when it puts the
// name inside double quotes.
std::string filter_volume_name(std::string_view name) {
  std::string out;
  size_t kept = 0;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  while (i < length && kept < MAX_NAME_CHARS) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past the sequence it read, valid or not, so the loop moves on even when
    // the next line skips the character.
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;  // an invalid sequence is no letter
    if (c == '-' || c == '_' || is_letter_or_digit(c)) {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      ++kept;
    }
  }
  return out.empty() ? std::string("USB_STICK") : out;
}

Result<FileSystem> check_request(std::string_view filesystem, bool encrypted) {
  auto fs = map_file_system(filesystem);
  if (!fs) return fail(fmt::format("Nicht unterstütztes Dateisystem: {}", filesystem));
  // Tested before the general rule below, which would refuse encrypted HFS+ as well but without
  // saying that macOS dropped it.
  if (encrypted && fs->value == "HFS+")
    return fail("Verschlüsseltes HFS+ wird von macOS nicht mehr unterstützt. Bitte APFS als Dateisystem wählen.");
  if (encrypted && fs->value != "APFS")
    return fail(fmt::format("Verschlüsselung ist für {} nicht möglich. Bitte APFS wählen.", filesystem));
  return *fs;
}

// Root command lines name every program by its absolute path: a folder early on the
// search path must not decide what runs as root. The name is already filtered, so the
// double quotes around it are enough.
std::string build_command(const FileSystem& fs, std::string_view scheme, std::string_view name,
                          std::string_view device) {
  if (!fs.two_stage)
    return fmt::format("{} eraseDisk \"{}\" \"{}\" {} {}", diskutil::PATH, fs.diskutil, name, scheme, device);
  // The drivers reformat an existing volume: erase to FAT32 first, then reformat the
  // data slice (s1 on MBR; s2 on GPT, after the EFI system partition).
  std::string_view slice = scheme == "MBR" ? "s1" : "s2";
  // Each && lets the next step run only if the previous one succeeded, so the marker appears only
  // after a good FAT32 erase. The doubled backslash leaves \n for printf to expand, which puts the
  // marker on a line of its own. For GPT and /dev/disk4 the last step reformats /dev/disk4s2; the
  // piped "y" is its standard input.
  return fmt::format(
      "{6} eraseDisk \"MS-DOS FAT32\" \"{1}\" {2} {3}"
      " && /usr/bin/printf '{4}\\n'"
      " && /bin/sleep 1"
      " && /bin/echo \"y\" | {6} eraseVolume {0} \"{1}\" {3}{5}",
      fs.diskutil, name, scheme, device, FINAL_STAGE_MARKER, slice, diskutil::PATH);
}

// A one-stage erase passes each output line through at a fixed 50 percent. A two-stage erase
// reports only the marker, compared as a whole line, and stays silent on diskutil's own text.
std::optional<LineProgress> progress_for_line(bool two_stage, std::string_view filesystem, std::string_view line) {
  if (!two_stage) return LineProgress{50, std::string(line)};
  if (line == FINAL_STAGE_MARKER) return LineProgress{70, fmt::format("format:final:{}", filesystem)};
  return std::nullopt;
}

// Works in two steps: find the slice of the physical disk whose info names an APFS container, then
// take a volume from that container's own listing. The container is a separate synthesized disk,
// so for disk4 the answer may be disk5s1. `disk` is the bare identifier without /dev/, since it
// also serves as the prefix for matching identifiers.
Result<std::string> find_apfs_volume(const std::string& disk, const Diskutil& diskutil,
                                     const std::function<void()>& pause) {
  const std::string prefix = disk + "s";
  std::string last_error;
  std::optional<std::string> container;
  // Up to ten attempts with a pause before each one but the first, so at most nine pauses: 4.5
  // seconds with the 500 ms pause of the overload below. A listing that exits with a failure costs
  // one attempt, whereas an error from the call itself ends the search at once.
  for (int attempt = 0; attempt < 10 && !container; ++attempt) {
    if (attempt > 0) pause();
    auto listing = diskutil({"list", "-plist", disk});
    if (!listing) return fail(fmt::format("diskutil list Fehler: {}", listing.error()));
    if (!listing->status.success()) {
      last_error = fmt::format("Datenträger {} nicht gefunden", disk);
      continue;
    }
    for (const auto& id : plist_scanner::extract_plist_strings(text::utf8_lossy(listing->out), "DeviceIdentifier")) {
      // The trailing "s" in the prefix keeps out the whole-disk entry disk4 and also the slices of
      // disk40.
      if (!id.starts_with(prefix)) continue;
      auto info = diskutil({"info", "-plist", id});
      if (!info || !info->status.success()) continue;
      container = plist_scanner::extract_plist_string(text::utf8_lossy(info->out), "APFSContainerReference");
      if (container) break;
    }
    if (!container) last_error = "APFS-Container konnte nicht ermittelt werden";
  }
  if (!container) return fail(last_error);

  auto listing = diskutil({"list", "-plist", *container});
  if (!listing) return fail(fmt::format("diskutil list Fehler: {}", listing.error()));
  if (!listing->status.success()) return fail(fmt::format("APFS-Container {} ist nicht lesbar", *container));
  const std::string volume_prefix = *container + "s";
  for (const auto& id : plist_scanner::extract_plist_strings(text::utf8_lossy(listing->out), "DeviceIdentifier"))
    if (id.starts_with(volume_prefix)) return id;
  return fail(fmt::format("Kein Volume im APFS-Container {}", *container));
}

Result<std::string> find_apfs_volume(const std::string& disk) {
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  return find_apfs_volume(disk, diskutil::run, pause);
}

// The passphrase travels over standard input rather than as an argument, because arguments show up
// in the process list. It is checked before the child is started, so an unusable one launches
// nothing.
Status encrypt_apfs_volume_with(const std::string& program, const std::string& volume, const std::string& passphrase) {
  if (auto usable = check_passphrase(passphrase); !usable) return usable;
  auto child = process::spawn({program, "apfs", "encryptVolume", volume, "-user", "disk", "-stdinpassphrase"});
  if (!child) return fail(fmt::format("Verschlüsselung konnte nicht gestartet werden: {}", child.error()));

  std::string line = passphrase + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // write may accept only part of the line; the accepted bytes are cut from the front and the
    // rest is sent in the next round. An interrupted call is simply repeated.
    ssize_t n = ::write(child->stdin_fd(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      return fail(fmt::format("Passphrase konnte nicht übergeben werden: {}", os_error_text(e)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closing the pipe marks the end of the input, so a child that reads on past the newline does
  // not wait for more.
  child->close_stdin();

  auto output = child->communicate();
  if (!output) return fail(fmt::format("Verschlüsselung fehlgeschlagen: {}", output.error()));
  if (output->status.success()) return {};
  std::string detail(text::trim(text::utf8_lossy(output->err)));
  if (detail.empty()) detail = std::string(text::trim(text::utf8_lossy(output->out)));
  return fail(fmt::format("Verschlüsselung fehlgeschlagen: {}", detail));
}

Status encrypt_apfs_volume(const std::string& volume, const std::string& passphrase) {
  return encrypt_apfs_volume_with(diskutil::PATH, volume, passphrase);
}

// The order matters: target and request are checked before the drive is unmounted, and the
// passphrase before the erase, since nothing after the erase can bring the old contents back.
Result<std::string> format_disk_blocking(AppHandle& app, const Request& request) {
  if (auto target = target_safety::ensure_writable_target(request.disk); !target) return fail(target.error());
  const std::string device = fmt::format("/dev/{}", request.disk);
  auto fs = check_request(request.filesystem, request.encrypted);
  if (!fs) return fail(fs.error());
  const std::string_view scheme = scheme_token(request.scheme);
  const std::string name = filter_volume_name(request.name);

  progress::emit_progress(
      app, 5, fs->two_stage ? fmt::format("format:prepare:{}", request.filesystem) : "Formatting USB drive...", "tools");
  if (auto unmounted = target_safety::ensure_disk_unmounted(request.disk); !unmounted) return fail(unmounted.error());
  if (request.encrypted) {
    if (!request.passphrase || request.passphrase->empty()) return fail("Verschlüsselungspasswort erforderlich");
    // Refused before the erase: a passphrase that cannot reach diskutil would
    // otherwise leave an erased, unencrypted drive.
    if (auto usable = check_passphrase(*request.passphrase); !usable) return fail(usable.error());
  }

  MapJson job{{"mode", "command"}, {"script", build_command(*fs, scheme, name, device)}};
  auto on_line = [&](std::string_view line) {
    if (auto p = progress_for_line(fs->two_stage, request.filesystem, line))
      progress::emit_progress(app, p->percent, p->status, "tools");
  };
  if (auto run = process_runner::run(job, request.password, CANCEL_TOOLS, on_line); !run) return fail(run.error());

  progress::emit_progress(app, 95, "Mounting volume...", "tools");
  (void)diskutil::run({"mountDisk", device});

  if (!request.encrypted) {
    progress::emit_progress(app, 100, "Format complete!", "tools");
    return fmt::format("USB formatted as {} ({})", request.filesystem, name);
  }
  // The lookup has to follow the erase, which creates the container it searches for. Dereferencing
  // the passphrase below is valid because the encrypted path already returned if it was absent or
  // empty.
  auto volume = find_apfs_volume(request.disk);
  if (!volume) return fail(volume.error());
  if (auto started = encrypt_apfs_volume(*volume, *request.passphrase); !started) return fail(started.error());
  progress::emit_progress(app, 100, "Format complete!", "tools");
  return fmt::format("USB verschlüsselt als APFS formatiert ({}). Die Verschlüsselung läuft im Hintergrund weiter.",
                     name);
}

Result<Json> format_disk_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::string, std::string, std::string, std::optional<bool>,
                       std::optional<std::string>>("diskId", "filesystem", "name", "scheme", "password", "encrypted",
                                                   "encryptionPassword");
  if (!a) return fail(a.error());
  auto& [disk, filesystem, name, scheme, password, encrypted, passphrase] = *a;
  // The fields are filled by position, and the first five are all strings, so reordering them in
  // Request would still compile but silently swap values. A missing "encrypted" argument means no
  // encryption.
  Request request{disk, filesystem, name, scheme, password, encrypted.value_or(false), passphrase};

  auto result = operations::run_long_running<std::string>(
      app, request.disk, CANCEL_TOOLS, operations::Start::announce_then_clear,
      [&](operations::Guard) { return format_disk_blocking(app, request); });
  if (!result) return fail(result.error());
  return Json(*result);
}

}  // namespace format_disk
