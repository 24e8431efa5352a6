#pragma once
// The forensic_analysis command: one disk registered for the whole analysis (so no
// other disk operation starts meanwhile), the collection on the blocking pool, the
// report or one error text as the reply. No "operation_start", no cancel flag, no
// progress, no time-out.
#include <string>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "operations.hpp"
#include "result.hpp"

namespace forensic {

// The blocking work: the collection, then the registration ends.
Result<MapJson> forensic_analysis_blocking(const std::string& disk_id, const std::string& password,
                                           operations::Guard guard);

// Command glue (a row in commands.cpp).
Result<Json> forensic_analysis_command(AppHandle& app, const Args& args);

}  // namespace forensic
