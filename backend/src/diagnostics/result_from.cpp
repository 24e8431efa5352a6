/*
 * Turns the supervisor's closing object into the record the page gets. The completeness fields are
 * checked first and the kind second. Only then are the figures read through the lenient readers of
 * numbers.hpp, where an absent or ill-typed value is no error. The object is moved into the record
 * last, because the reads before it still need it.
 */
#include "result_from.hpp"

#include <string_view>

#include "numbers.hpp"

namespace diagnostics {
namespace {

constexpr uint64_t SECTOR = 512;
constexpr std::string_view UNREADABLE_FOUND = "Scan beendet: Nicht lesbare Bereiche gefunden. Details beachten.";

// The summary of a kind for its outcome; nothing for a kind of another test.
std::optional<std::string_view> message_of(const MapJson& kind, bool success) {
  if (kind == "surface")
    return success ? "Vollständiger Surface Scan ohne bleibende Lesefehler beendet." : UNREADABLE_FOUND;
  if (kind == "sample")
    return success ? "Stichprobe ohne Lesefehler beendet. Dies ist kein vollständiger Surface Scan."
                   : UNREADABLE_FOUND;
  if (kind == "speed")
    return "Geschwindigkeitstest abgeschlossen; gewichteter Gesamtdurchsatz und Einzelmessungen verfügbar.";
  return std::nullopt;
}

}  // namespace

Result<DiagnoseResult> result_from(MapJson result, uint64_t disk_bytes) {
  auto bytes_checked = unsigned_member(result, "bytes_checked");
  // Yields null for an absent key or a value that is no object, so the comparisons below come out
  // false instead of throwing.
  auto member = [&](const char* key) { return result.is_object() ? result.value(key, MapJson()) : MapJson(); };
  MapJson success = member("success");
  if (member("complete") != true || !bytes_checked || !success.is_boolean())
    return fail("Diagnose hat kein vollständiges Ergebnis geliefert");
  auto message = message_of(member("kind"), success.get<bool>());
  if (!message) return fail("Unbekanntes Diagnose-Ergebnis");

  DiagnoseResult record;
  record.success = success.get<bool>();
  record.total_sectors = disk_bytes / SECTOR;
  // Whole sectors, remainder dropped: 1300 bytes give 2. Without a usable readable_bytes the count
  // falls back to bytes_checked, whose presence was established above.
  record.sectors_checked = unsigned_member(result, "readable_bytes").value_or(*bytes_checked) / SECTOR;
  record.errors_found = unsigned_member(result, "errors_found").value_or(0);
  record.read_speed_mbps = number(result, "read_mib_s");
  record.write_speed_mbps = number(result, "write_mib_s");
  record.message = std::string(*message);
  record.details = std::move(result);
  return record;
}

}  // namespace diagnostics
