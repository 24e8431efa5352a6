/*
 * Overwrites a whole drive with one or more passes of zeros or random data. The level selects a
 * fixed pass table; after the checks and the unmount, secure_erase_blocking runs the passes in
 * order, each as its own root job over the full disk size. The byte counts a job prints are
 * converted into one percentage across all passes. CANCEL_TOOLS is handed to each job and also
 * read here between passes, depending on the level.
 */
#include "secure_erase.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "disks.hpp"
#include "operations.hpp"
#include "process_runner/process_runner.hpp"
#include "progress.hpp"
#include "supervisor_lines.hpp"
#include "target_safety.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace secure_erase {
namespace {

constexpr ErasePass Z{"Zeros", "/dev/zero"};
constexpr ErasePass R{"Random", "/dev/urandom"};
constexpr ErasePass P{"Pattern", "/dev/zero"};

constexpr std::array<ErasePass, 1> ZEROS = {Z};
constexpr std::array<ErasePass, 1> RANDOM = {R};
constexpr std::array<ErasePass, 7> DOD = {Z, R, Z, R, Z, R, Z};
constexpr std::array<ErasePass, 3> DOE = {R, Z, R};

// Pass p (from 1) is a pattern pass for the even p from 6 to 30, random otherwise.
constexpr std::array<ErasePass, 35> GUTMANN = [] {
  std::array<ErasePass, 35> passes{};
  // The condition holds for 13 of the 35 passes, which leaves 22 random ones. The array is indexed
  // from 0, hence p - 1.
  for (uint32_t p = 1; p <= 35; ++p) passes[p - 1] = (p >= 5 && p <= 31 && p % 2 == 0) ? P : R;
  return passes;
}();

constexpr std::string_view OPERATION = "tools";

}  // namespace

// The job carries only this flag, not the source path, so a new pass source would be treated as
// zeros unless its path contains "random".
bool is_random(std::string_view source) { return source.find("random") != std::string_view::npos; }

std::string_view level_name(uint32_t level) {
  switch (level) {
    case 0: return "1x Zeros";
    case 1: return "1x Random";
    case 2: return "DoD 7-Pass";
    case 3: return "Gutmann 35-Pass";
    case 4: return "DoE 3-Pass";
    default: return "Unknown";
  }
}

// The spans point into static tables and stay valid after the return. An unknown level gives an
// empty span, which the caller turns into an error before any pass is written.
std::span<const ErasePass> level_passes(uint32_t level) {
  switch (level) {
    case 0: return ZEROS;
    case 1: return RANDOM;
    case 2: return DOD;
    case 3: return GUTMANN;
    case 4: return DOE;
    default: return {};
  }
}

// Levels 0 and 1 have a single pass and no check ahead of it; level 4 is first checked before its
// second pass.
bool cancel_check_before(uint32_t level, uint32_t pass) {
  switch (level) {
    case 2:
    case 3: return true;
    case 4: return pass >= 2;
    default: return false;
  }
}

MapJson erase_job(std::string_view raw_device, uint64_t size, bool random) {
  MapJson job;
  job["device"] = std::string(raw_device);
  job["mode"] = "erase";
  job["random"] = random;
  job["size"] = size;
  return job;
}

std::optional<PassProgress> progress_for_line(const PassState& s, std::string_view line) {
  auto bytes = supervisor_lines::progress(line, "BYTES");
  if (!bytes || bytes->extra) return std::nullopt;
  const uint64_t n = bytes->count;
  double fraction = static_cast<double>(n) / static_cast<double>(s.size);
  // Finished passes count in full and the current one by its share, spread over 5 to 95 percent.
  // With 500 of 1000 bytes in pass 2 of 7, (0.5 + 1) / 7 * 90 + 5 is about 24.3, reported as 24.
  double value = (fraction + static_cast<double>(s.pass - 1)) / static_cast<double>(s.passes) * 90.0 + 5.0;
  // Truncated toward zero; a count the script never sends (beyond the size) saturates
  // instead of overflowing.
  constexpr double max = std::numeric_limits<uint32_t>::max();
  // Written as !(value > 0) so that NaN, the result of 0 / 0 for a zero size, also becomes 0;
  // converting NaN to an integer would be undefined.
  uint32_t percent = !(value > 0) ? 0 : value >= max ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
  return PassProgress{percent, fmt::format("Pass {}/{}: {} ({}/{})", s.pass, s.passes, s.label, n, s.size)};
}

Status write_pass(AppHandle& app, const std::string& raw_device, uint64_t size, std::string_view source,
                  uint32_t pass, uint32_t passes, std::string_view label, const std::string& password) {
  PassState state{size, pass, passes, label};
  return process_runner::run(erase_job(raw_device, size, is_random(source)), password, CANCEL_TOOLS,
                             [&](std::string_view line) {
                               if (auto p = progress_for_line(state, line))
                                 progress::emit_progress(app, p->percent, p->status, OPERATION);
                             });
}

Result<std::string> secure_erase_blocking(AppHandle& app, const std::string& disk_id, uint32_t level,
                                          const std::string& password) {
  if (auto ok = target_safety::ensure_writable_target(disk_id); !ok) return fail(ok.error());
  // The "r" selects the raw character device of the disk, which on macOS bypasses the buffer
  // cache.
  std::string raw_device = "/dev/r" + disk_id;
  if (!tools::get_python3_path())
    return fail("Secure erase requires Python 3. Install it with Homebrew: brew install python");
  auto name = level_name(level);
  progress::emit_progress(app, 2, fmt::format("Preparing secure erase ({})...", name), OPERATION);
  auto size = disks::get_disk_size(disk_id);
  if (!size) return fail(size.error());
  if (auto ok = target_safety::ensure_disk_unmounted(disk_id); !ok) return fail(ok.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  progress::emit_progress(app, 5, fmt::format("Starting {} erase...", name), OPERATION);

  auto passes = level_passes(level);
  if (passes.empty()) return fail(fmt::format("Unknown erase level: {}", level));
  const auto total = static_cast<uint32_t>(passes.size());
  for (uint32_t p = 1; p <= total; ++p) {
    if (cancel_check_before(level, p) && CANCEL_TOOLS.load(std::memory_order_acquire))
      return fail("Secure erase cancelled");
    const auto& pass = passes[p - 1];
    // A failed pass ends the whole erase, so the passes after it are not attempted.
    if (auto ok = write_pass(app, raw_device, *size, pass.source, p, total, pass.label, password); !ok)
      return fail(ok.error());
  }
  // Catches a cancel that arrived during the last pass and was not reported as an error by the
  // run, so that it does not end in a success message.
  if (CANCEL_TOOLS.load(std::memory_order_acquire)) return fail("Secure erase cancelled");
  progress::emit_progress(app, 100, "Secure erase complete!", OPERATION);
  return fmt::format("USB securely erased ({})", name);
}

Result<Json> secure_erase_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, uint32_t, std::string>("diskId", "level", "password");
  if (!a) return fail(a.error());
  auto& [disk_id, level, password] = *a;
  auto result = operations::run_long_running<std::string>(
      app, disk_id, CANCEL_TOOLS, operations::Start::announce_then_clear,
      [&](operations::Guard) { return secure_erase_blocking(app, disk_id, level, password); });
  if (!result) return fail(result.error());
  return Json(*result);
}

}  // namespace secure_erase
