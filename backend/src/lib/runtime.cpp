#include "runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

// A pool whose idle threads are reused and which starts a new thread whenever none is
// idle. Threads are detached; `busy` counts queued plus running jobs for wait_idle.
class ElasticPool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++busy_;
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { worker(); }).detach();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return busy_ == 0; });
  }

 private:
  void worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--busy_ == 0) done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t busy_ = 0;
};

ElasticPool& tasks() {
  static auto* pool = new ElasticPool;  // never destroyed: detached workers outlive main
  return *pool;
}
ElasticPool& blocking() {
  static auto* pool = new ElasticPool;
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) { tasks().submit(std::move(task)); }
void spawn_blocking_raw(std::function<void()> work) { blocking().submit(std::move(work)); }

void wait_idle() {
  tasks().wait_idle();
  blocking().wait_idle();
}

}  // namespace runtime
