/*
 * Defines the overwrite passes for each erase level and the job and progress data that go with
 * them. A level number selects a name, a list of passes and a rule for cancel checks, so the three
 * switches must stay in step. Progress is worked out from one line and the state passed in, and
 * nothing is stored between calls.
 */
#include "secure_erase.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "text.hpp"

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
  for (uint32_t p = 1; p <= 35; ++p) passes[p - 1] = (p >= 5 && p <= 31 && p % 2 == 0) ? P : R;
  return passes;
}();

}  // namespace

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

// The spans point at constants with static lifetime, so they stay valid after the return. An
// unknown level yields an empty span.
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

bool cancel_check_before(uint32_t level, uint32_t pass) {
  switch (level) {
    case 2:
    case 3: return true;
    // The first of the three passes starts without a check.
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
  constexpr std::string_view prefix = "BYTES:";
  if (!line.starts_with(prefix)) return std::nullopt;
  auto n = text::parse_u64(line.substr(prefix.size()));
  if (!n) return std::nullopt;
  double fraction = static_cast<double>(*n) / static_cast<double>(s.size);
  // Finished passes plus the current fraction are mapped onto 5 to 95: half of pass 2 of 3 gives
  // (0.5 + 1) / 3 * 90 + 5 = 50. Passes count from 1.
  double value = (fraction + static_cast<double>(s.pass - 1)) / static_cast<double>(s.passes) * 90.0 + 5.0;
  // Truncated toward zero; a count the script never sends (beyond the size) saturates
  // instead of overflowing.
  constexpr double max = std::numeric_limits<uint32_t>::max();
  // The negated test also catches NaN, which 0 bytes of a size of 0 produces, and turns it into 0.
  uint32_t percent = !(value > 0) ? 0 : value >= max ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
  return PassProgress{percent, fmt::format("Pass {}/{}: {} ({}/{})", s.pass, s.passes, s.label, *n, s.size)};
}

}  // namespace secure_erase
