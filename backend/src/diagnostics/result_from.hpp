#pragma once
// The record of a surface, sampled or speed test, from the supervisor's result object
// (the DRESULT line) and the disk size the run was started with.
#include <cstdint>

#include "diagnose_result.hpp"
#include "json.hpp"
#include "result.hpp"

namespace diagnostics {

// "complete" true, "bytes_checked" an unsigned integer and "success" a boolean, else
// "Diagnose hat kein vollständiges Ergebnis geliefert"; "kind" "surface", "sample"
// or "speed", else "Unbekanntes Diagnose-Ergebnis". total_sectors comes from
// `disk_bytes`, never from the object; the object becomes the record's details.
Result<DiagnoseResult> result_from(MapJson result, uint64_t disk_bytes);

}  // namespace diagnostics
