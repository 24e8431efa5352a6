/*
 * Starts the program's own executable again as root, waits for it and hands back its JSON report.
 * The path and the executable are checked before the password is used, and the child's exit status
 * before its output is parsed. Output that parses is still refused unless its `scan_quality`
 * confirms the root rights. Each failure ends the sequence with its own message.
 */
#include <fmt/format.h>

#include <string>

#include "forensic_scan/helper_mode.hpp"
#include "privileged.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace forensic_scan {
namespace {

constexpr std::string_view NOT_ABSOLUTE = "Verzeichnisprüfung benötigt einen absoluten Pfad";
constexpr std::string_view NOT_STARTED = "Verzeichnisprüfung konnte nicht gestartet werden: ";
constexpr std::string_view FAILED = "Verzeichnisprüfung mit Administrator-Rechten fehlgeschlagen: ";
constexpr std::string_view INVALID_RESULT = "Ungültiges Ergebnis der Verzeichnisprüfung: ";
constexpr std::string_view NOT_CONFIRMED = "Bestätigung der erhöhten Rechte für die Verzeichnisprüfung fehlt";
constexpr std::string_view EXPOSED_PROGRAM = "Verzeichnisprüfung nicht gestartet: Das Programm {} oder ein Ordner "
                                             "darüber kann von anderen Benutzern verändert werden";

}  // namespace

Result<Json> scan_privileged(std::string_view path, std::string_view password) {
  // The child must be this same program, since it has to understand HELPER_OPTION.
  auto self = process::own_executable();
  if (!self) return fail(self.error());
  return scan_privileged_with(*self, path, password);
}

Result<Json> scan_privileged_with(const std::string& executable, std::string_view path,
                                  std::string_view password) {
  // The helper refuses a relative path too, but checking here spares a start through sudo.
  if (!path.starts_with('/')) return fail(std::string(NOT_ABSOLUTE));
  // Whoever could swap the program would run their code as root with this password.
  if (!tools::changeable_only_by_the_user(executable))
    return fail(fmt::format(fmt::runtime(EXPOSED_PROGRAM), executable));

  process::Options options;
  // The scan path is absolute, so the child's working folder plays no part in finding it.
  options.cwd = "/";
  auto child = privileged::spawn_as_root(password, {executable, std::string(HELPER_OPTION), std::string(path)}, options);
  if (!child) return fail(std::string(NOT_STARTED) + child.error());
  auto output = child->communicate();
  if (!output) return fail(output.error());
  // The helper ends its message with a line feed, which the trim takes off before the text is
  // joined to the prefix.
  if (!output->status.success())
    return fail(std::string(FAILED) + std::string(text::trim(text::utf8_lossy(output->err))));
  return checked_report(output->out);
}

Result<Json> checked_report(std::string_view output) {
  Json report;
  try {
    report = Json::parse(output);
  } catch (const Json::exception& e) {
    return fail(std::string(INVALID_RESULT) + e.what());
  }
  // Points into `report` and stays null when the member is missing or no object. The lambdas below
  // dereference it unchecked, so the null test has to come first in the final condition.
  const Json* quality = nullptr;
  if (report.is_object()) {
    auto it = report.find("scan_quality");
    if (it != report.end() && it->is_object()) quality = &*it;
  }
  auto is_true = [&](const char* key) {
    auto it = quality->find(key);
    return it != quality->end() && it->is_boolean() && it->get<bool>();
  };
  auto is_boolean = [&](const char* key) {
    auto it = quality->find(key);
    return it != quality->end() && it->is_boolean();
  };
  // "elevated" must be true, but "complete" need only be a boolean: a walk with gaps is accepted
  // and says so itself.
  if (!quality || !is_true("elevated") || !is_boolean("complete")) return fail(std::string(NOT_CONFIRMED));
  return report;
}

}  // namespace forensic_scan
