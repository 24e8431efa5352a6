#pragma once
// Runs one job of the embedded supervisor script and reports its outcome.
//
//   run(job, password, cancel, on_line)
//     checks   cancel flag → Python 3 → (password: sudo checks it running /usr/bin/true,
//              the device gate beside it) → cancel flag → device gate's outcome
//     start    [/usr/bin/sudo -k -S -p "" --] python3 -I -u -c <supervisor.py> <job as compact JSON>
//              in "/", three pipes; standard input carries the password line for
//              sudo, then is the script's control channel
//     loop     every ≤100 ms: cancel flag set → "CANCEL\n" once; each stdout line
//              (without "\n" / "\r\n") → on_line, until the cancel line was written
//     end      wait, join readers, decide
//
// The password reaches sudo's standard input only: never an argument, the job, a
// file or an error text. No sudo credential is created, so none outlives the run.
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace process_runner {

// Called on the calling thread, once per standard-output line of the script, in
// order, "DONE" included; a malformed line is the handler's business (it records it
// in its caller's state; the run's result does not change).
using LineHandler = std::function<void(std::string_view line)>;

// `job` holds "mode" and the mode's keys; a "device" of the form "/dev/r<disk>"
// passes the device gate before anything starts. With a password the script runs
// as root through sudo, without one (file-system backup) as the user and no sudo
// process is started at all. Blocks until the child has ended.
Status run(const MapJson& job, std::optional<std::string_view> password, const std::atomic<bool>& cancel,
           const LineHandler& on_line);

// The same loop for another embedded script speaking the same line protocol (the F3
// controller, run without a password).
Status run_script(std::string_view script_text, const MapJson& job, std::optional<std::string_view> password,
                  const std::atomic<bool>& cancel, const LineHandler& on_line);

// The F3 controller through this loop: as the user (no sudo, no password step), its
// standard input open until it has exited, since the controller takes the end of its
// input as a cancel. The job has no "device", so the device gate never applies and the
// disk stays mounted.
Status run_f3(const MapJson& job, const std::atomic<bool>& cancel, const LineHandler& on_line);

}  // namespace process_runner
