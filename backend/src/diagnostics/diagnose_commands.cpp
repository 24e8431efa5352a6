/*
 * Turns the diagnose commands into registered drive tests. A command decodes its arguments and
 * picks mode and profile, run checks both against the fixed vocabularies, and run_test hands the
 * blocking body to the shared long-running front with the one diagnose cancel flag. The result
 * travels back the same way and is turned into JSON at the end.
 */
#include "diagnose_commands.hpp"

#include <array>
#include <optional>
#include <tuple>

#include "scan_run.hpp"

namespace diagnostics {
namespace {

constexpr std::array<std::string_view, 3> MODES = {"surface", "sample", "speed"};
constexpr std::array<std::string_view, 2> PROFILES = {"quick", "detailed"};
constexpr std::string_view QUICK = "quick";

// Compares exactly, so "Quick" or "quick " is not accepted.
bool one_of(std::string_view value, const auto& vocabulary) {
  for (auto word : vocabulary)
    if (value == word) return true;
  return false;
}

Result<Json> reply_of(const Result<DiagnoseResult>& result) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

}  // namespace

Result<DiagnoseResult> run_test(AppHandle& app, const std::string& disk_id,
                                operations::BlockingWork<DiagnoseResult> body) {
  return operations::run_long_running<DiagnoseResult>(app, disk_id, CANCEL_DIAGNOSE,
                                                      operations::Start::clear_then_announce, std::move(body));
}

Result<DiagnoseResult> run(AppHandle& app, std::string disk_id, std::string password, std::string_view mode,
                           std::string_view profile) {
  if (!one_of(mode, MODES) || !one_of(profile, PROFILES)) return fail("Ungültiger Diagnosemodus");
  // The body owns copies of its inputs; mode and profile arrive as views and become strings for
  // it. disk_id is copied, not moved, because the same call also passes it as an argument.
  return run_test(app, disk_id, [&app, disk_id, password, mode = std::string(mode),
                                 profile = std::string(profile)](operations::Guard guard) {
    return run_blocking(app, disk_id, password, mode, profile, std::move(guard));
  });
}

Result<Json> diagnose_surface_scan_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::optional<bool>>("diskId", "password", "sampled");
  if (!a) return fail(a.error());
  // Without a value for "sampled" the whole surface is scanned. The profile is "quick" for both
  // variants.
  auto& [disk_id, password, sampled] = *a;
  return reply_of(run(app, std::move(disk_id), std::move(password), sampled.value_or(false) ? "sample" : "surface",
                      QUICK));
}

Result<Json> diagnose_speed_test_command(AppHandle& app, const Args& args) {
  auto a = args.decode<std::string, std::string, std::optional<std::string>>("diskId", "password", "profile");
  if (!a) return fail(a.error());
  auto& [disk_id, password, profile] = *a;
  // A missing profile means "quick"; a given one is passed on as it is and checked in run.
  return reply_of(run(app, std::move(disk_id), std::move(password), "speed", profile.value_or(std::string(QUICK))));
}

}  // namespace diagnostics
