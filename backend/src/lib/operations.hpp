#pragma once
// One disk operation at a time. The registry holds the registered operation (id and
// target name); ids increase from 1 for the life of the process; the update
// reservation is a registration named "Update".
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app_handle.hpp"
#include "result.hpp"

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
