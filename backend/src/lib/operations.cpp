/*
 * Keeps the process-wide record of the one running operation, and the reservation for an update.
 * begin registers a name under a new id and hands back a Guard; releasing that Guard clears the
 * record only if the id still matches. An update reservation is such a Guard parked in UPDATE, so
 * it outlives the command that made it. Each record sits behind a mutex that stays broken once an
 * exception unwinds through its holder, after which begin or reserve_update refuses.
 */
#include "operations.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>

namespace operations {
namespace {

// A mutex that is marked broken for good when its holder unwinds through it, the way
// a thread that dies holding a lock leaves the state it guarded unknown.
class BreakableMutex {
 public:
  class Lock {
   public:
    // The exceptions in flight are counted at entry, so a lock taken during an unwinding already
    // under way breaks the mutex only if a further exception escapes.
    explicit Lock(BreakableMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    // This body runs before lock_ is destroyed, so broken_ is written while the mutex is still
    // held.
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) m_.broken_ = true;
    }
    bool broken() const { return m_.broken_; }

   private:
    BreakableMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mutex_;
  bool broken_ = false;
};

struct Registered {
  uint64_t id;
  std::string name;
};

std::atomic<uint64_t> NEXT{0};
BreakableMutex ACTIVE_MUTEX;
std::optional<Registered> ACTIVE;
// Lock order: UPDATE_MUTEX before ACTIVE_MUTEX, never the other way round.
BreakableMutex UPDATE_MUTEX;
std::optional<Guard> UPDATE;

}  // namespace

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Guard::release() {
  if (id_ == 0) return;
  uint64_t id = id_;
  // Clearing id_ first makes a second release do nothing.
  id_ = 0;
  BreakableMutex::Lock lock(ACTIVE_MUTEX);
  if (lock.broken()) return;
  if (ACTIVE && ACTIVE->id == id) ACTIVE.reset();
}

Result<Guard> begin(const std::string& name) {
  BreakableMutex::Lock lock(ACTIVE_MUTEX);
  if (lock.broken()) return fail("Operation state unavailable");
  if (ACTIVE) return fail(fmt::format("Ein Vorgang läuft bereits ({}). Bitte dessen Abschluss abwarten.", ACTIVE->name));
  // fetch_add returns the old value, so the first id is 1 and 0 stays free to mean no
  // registration.
  uint64_t id = NEXT.fetch_add(1, std::memory_order_seq_cst) + 1;
  ACTIVE = Registered{id, name};
  return Guard(id);
}

uint64_t current_id() {
  BreakableMutex::Lock lock(ACTIVE_MUTEX);
  if (lock.broken() || !ACTIVE) return 0;
  return ACTIVE->id;
}

bool can_restart() {
  BreakableMutex::Lock lock(ACTIVE_MUTEX);
  if (lock.broken()) return false;
  return !ACTIVE || ACTIVE->name == "Update";
}

Status reserve_update() {
  auto guard = begin("Update");
  if (!guard) return fail(guard.error());
  std::optional<Guard> previous;
  {
    // begin has let go of ACTIVE_MUTEX by the time it returns, so taking UPDATE_MUTEX here keeps
    // the lock order.
    BreakableMutex::Lock lock(UPDATE_MUTEX);
    if (!lock.broken()) {
      previous = std::move(UPDATE);
      if (previous) previous->release();  // released while UPDATE is held, as the lock order allows
      // A moved-from UPDATE still holds a Guard, but its id is 0, so this assignment releases
      // nothing.
      UPDATE = std::move(*guard);
      return {};
    }
  }
  guard->release();  // after UPDATE is unlocked
  return fail("Update state unavailable");
}

void release_update() {
  BreakableMutex::Lock lock(UPDATE_MUTEX);
  if (lock.broken()) return;
  if (UPDATE) {
    UPDATE->release();
    UPDATE.reset();
  }
}

Status restart_application(AppHandle& app) {
  if (!can_restart()) return fail("Ein Datenträgervorgang läuft noch.");
  return app.restart();
}

void announce(AppHandle& app, const Guard& guard) { (void)app.emit("operation_start", Json(guard.id())); }

namespace {
Result<Json> set_flag(std::atomic<bool>& flag) {
  // Raising the flag stops nothing by itself: the work has to look at it, and run_long_running
  // lowers it for the next operation.
  flag.store(true);
  return Json();
}
}  // namespace

Result<Json> cancel_burn_command(AppHandle&, const Args&) { return set_flag(CANCEL_BURN); }
Result<Json> cancel_backup_command(AppHandle&, const Args&) { return set_flag(CANCEL_BACKUP); }
Result<Json> cancel_tools_command(AppHandle&, const Args&) { return set_flag(CANCEL_TOOLS); }
Result<Json> cancel_diagnose_command(AppHandle&, const Args&) { return set_flag(CANCEL_DIAGNOSE); }

Result<Json> reserve_update_command(AppHandle&, const Args&) {
  if (auto reserved = reserve_update(); !reserved) return fail(reserved.error());
  return Json();
}

Result<Json> release_update_command(AppHandle&, const Args&) {
  release_update();
  return Json();
}

Result<Json> restart_application_command(AppHandle& app, const Args&) {
  if (auto restarted = restart_application(app); !restarted) return fail(restarted.error());
  return Json();
}

namespace testing {
void with_active_lock(const std::function<void()>& fn) {
  BreakableMutex::Lock lock(ACTIVE_MUTEX);
  fn();
}
void with_update_lock(const std::function<void()>& fn) {
  BreakableMutex::Lock lock(UPDATE_MUTEX);
  fn();
}
}  // namespace testing

}  // namespace operations
