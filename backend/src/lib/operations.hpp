#pragma once
// One disk operation at a time. The registry holds the registered operation (id and
// target name); ids increase from 1 for the life of the process; the update
// reservation is a registration named "Update".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "args.hpp"
#include "json.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace operations {

// The token of one registration; releasing it ends the registration if it is still
// the registered one. Moved, never copied.
class Guard {
 public:
  Guard() = default;
  explicit Guard(uint64_t id) : id_(id) {}
  Guard(Guard&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  uint64_t id() const { return id_; }
  void release();

 private:
  uint64_t id_ = 0;
};

Result<Guard> begin(const std::string& name);
uint64_t current_id();
bool can_restart();

// Commands.
Status reserve_update();
void release_update();
Status restart_application(AppHandle& app);

// Emits "operation_start" with the id; a failure to emit is ignored.
void announce(AppHandle& app, const Guard& guard);

// The long-running command pattern, after the command has decoded its arguments and
// made its own checks that need no disk access:
//
//   begin(target) ─refused→ the busy text, nothing announced
//     │
//     ├─ clear_then_announce: cancel flag = false, "operation_start"(id)
//     └─ announce_then_clear: "operation_start"(id), cancel flag = false (format,
//                             repair, secure erase: CANCEL_TOOLS)
//     │
//   work(guard) on the blocking pool, awaited ─→ its value or error text
//
// The work owns the guard: the registration ends when the work returns, or as it
// unwinds if it throws (the result is then the runtime's task-failure text), always
// before this returns, so the reply never precedes the end of the registration.
//
//   Result<Json> burn_iso_command(AppHandle& app, const Args& args) {
//     auto a = args.decode<std::string, std::string, std::string, bool, bool>("isoPath", "diskId", "password",
//                                                                            "verify", "eject");
//     if (!a) return fail(a.error());
//     Request request{...};
//     auto result = operations::run_long_running<burn_completion::BurnResult>(
//         app, request.disk_id, CANCEL_BURN, operations::Start::clear_then_announce,
//         [&](operations::Guard guard) { return burn_blocking(app, request, std::move(guard)); });
//     if (!result) return fail(result.error());
//     return burn_completion::to_json(*result);
//   }
//
// Captures by reference are safe: this call waits for the work.
enum class Start { clear_then_announce, announce_then_clear };

template <class T>
using BlockingWork = std::function<Result<T>(Guard guard)>;

template <class T>
Result<T> run_long_running(AppHandle& app, const std::string& target, std::atomic<bool>& cancel_flag, Start start,
                           BlockingWork<T> work);

// Registration and blocking work only, without a cancel flag or "operation_start"
// (forensic analysis).
template <class T>
Result<T> run_registered(const std::string& target, BlockingWork<T> work);

// Command glue (rows in commands.cpp).
Result<Json> cancel_burn_command(AppHandle& app, const Args& args);
Result<Json> cancel_backup_command(AppHandle& app, const Args& args);
Result<Json> cancel_tools_command(AppHandle& app, const Args& args);
Result<Json> cancel_diagnose_command(AppHandle& app, const Args& args);
Result<Json> reserve_update_command(AppHandle& app, const Args& args);
Result<Json> release_update_command(AppHandle& app, const Args& args);
Result<Json> restart_application_command(AppHandle& app, const Args& args);

namespace testing {
// Runs `fn` while holding the registry lock (or the update lock): an exception
// escaping `fn` breaks that lock for the rest of the process, as a thread that dies
// holding it would.
void with_active_lock(const std::function<void()>& fn);
void with_update_lock(const std::function<void()>& fn);
}  // namespace testing

}  // namespace operations

// Cancel flags, one per operation family: set by the family's cancel command,
// cleared when the family's next operation starts.
inline std::atomic<bool> CANCEL_BURN{false};
inline std::atomic<bool> CANCEL_BACKUP{false};
inline std::atomic<bool> CANCEL_TOOLS{false};
inline std::atomic<bool> CANCEL_DIAGNOSE{false};

namespace operations {
namespace detail {
template <class T>
Result<T> run_with_guard(Guard guard, BlockingWork<T> work) {
  auto held = std::make_shared<Guard>(std::move(guard));
  return runtime::run_blocking<T>([held, work = std::move(work)]() -> Result<T> {
    Guard owned = std::move(*held);  // dies with this frame, also when the work throws
    return work(std::move(owned));
  });
}
}  // namespace detail

template <class T>
Result<T> run_long_running(AppHandle& app, const std::string& target, std::atomic<bool>& cancel_flag, Start start,
                           BlockingWork<T> work) {
  auto guard = begin(target);
  if (!guard) return fail(guard.error());
  if (start == Start::announce_then_clear) announce(app, *guard);
  cancel_flag.store(false);
  if (start == Start::clear_then_announce) announce(app, *guard);
  return detail::run_with_guard<T>(std::move(*guard), std::move(work));
}

template <class T>
Result<T> run_registered(const std::string& target, BlockingWork<T> work) {
  auto guard = begin(target);
  if (!guard) return fail(guard.error());
  return detail::run_with_guard<T>(std::move(*guard), std::move(work));
}
}  // namespace operations
