#pragma once
// The async runtime of the command layer: a pool for command tasks and a separate
// pool for blocking bodies. Both grow on demand, so a task that waits for its
// blocking body never starves another command.
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "result.hpp"

namespace runtime {

void spawn_task(std::function<void()> task);
void spawn_blocking_raw(std::function<void()> work);

// Runs `work` on the blocking pool and waits for it. An exception escaping the work
// becomes the runtime's task-failure text.
template <class T>
Result<T> run_blocking(std::function<Result<T>()> work) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  spawn_blocking_raw([promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string("Hintergrundaufgabe abgebrochen: ") + e.what()));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("Hintergrundaufgabe abgebrochen")));
    }
  });
  return future.get();
}

// Blocks until no task or blocking body is running (used by the harness at end of input).
void wait_idle();

}  // namespace runtime
