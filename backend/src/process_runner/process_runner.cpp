#include "process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "device_gate.hpp"
#include "embedded_scripts.hpp"
#include "privileged.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace process_runner {
namespace {

constexpr std::string_view CANCELLED_BEFORE_START = "Vorgang vor dem Start abgebrochen.";
constexpr std::string_view NO_PYTHON = privileged::NO_ROOT_PYTHON;
constexpr size_t STDERR_TAIL = 65536;
constexpr auto POLL = std::chrono::milliseconds(100);

struct ReadError {
  std::string text;
};
using Item = std::variant<std::string, ReadError>;

// Unbounded channel from the stdout reader to the loop; closed when the reader ends.
class Channel {
 public:
  void send(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    cv_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_one();
  }
  enum class Got { item, timeout, closed };
  Got receive(Item& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Got::item;
    }
    return closed_ ? Got::closed : Got::timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

ssize_t read_some(int fd, char* buf, size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

// Lines end at "\n"; the "\n" and one "\r" before it are removed; a last line without
// a line end still counts, a "\r" at its end kept (it stands before no "\n"). A line
// that is not valid UTF-8 is replaced by a read error.
void read_lines(int fd, Channel& channel) {
  char buf[8192];
  std::string pending;
  auto deliver = [&](std::string line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (text::is_valid_utf8(line)) channel.send(std::move(line));
    else channel.send(ReadError{"stream did not contain valid UTF-8"});
  };
  for (;;) {
    ssize_t r = read_some(fd, buf, sizeof buf);
    if (r < 0) {
      channel.send(ReadError{os_error_text(errno)});
      break;
    }
    if (r == 0) break;
    pending.append(buf, static_cast<size_t>(r));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      deliver(pending.substr(start, nl - start), true);
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending), false);
  channel.close();
}

// Keeps only the last STDERR_TAIL bytes of standard error.
std::string collect_tail(int fd) {
  std::string tail;
  char buf[4096];
  for (;;) {
    ssize_t r = read_some(fd, buf, sizeof buf);
    if (r <= 0) break;
    tail.append(buf, static_cast<size_t>(r));
    if (tail.size() > 2 * STDERR_TAIL) tail.erase(0, tail.size() - STDERR_TAIL);
  }
  if (tail.size() > STDERR_TAIL) tail.erase(0, tail.size() - STDERR_TAIL);
  return text::utf8_lossy(tail);
}

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// A job text is handed to the script as one argument; a NUL inside one of its texts
// would be cut off or refused by the script half-way, so it is refused up front.
bool holds_nul(const MapJson& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
  }
  if (value.is_array()) {
    for (const auto& item : value)
      if (holds_nul(item)) return true;
  }
  return false;
}

// The gate applies to a job whose "device" is a raw device path.
Status gate(const MapJson& job) {
  auto device = job.find("device");
  if (device == job.end() || !device->is_string()) return {};
  const auto& path = device->get_ref<const std::string&>();
  if (!path.starts_with("/dev/r")) return {};
  std::string disk = path.substr(6);
  if (!device_gate::is_valid_disk_id(disk)) return fail("Ungültige Raw-Gerätekennung");
  return device_gate::verify_disk_unmounted(disk);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data.remove_prefix(static_cast<size_t>(w));
  }
}

// What the run shares with its two reader threads. Held by shared pointers, so a
// thread left to end by itself (after a failed wait) never outlives it.
struct Shared {
  Channel channel;
  std::string tail;
};

Status supervise(process::Child& child, const std::atomic<bool>& cancel, const LineHandler& on_line) {
  if (child.stdin_fd() < 0) return fail("Kein Steuerkanal");
  if (child.stdout_fd() < 0) return fail("Kein stdout");
  if (child.stderr_fd() < 0) return fail("Kein stderr");

  auto shared = std::make_shared<Shared>();
  int out_fd = child.take_stdout(), err_fd = child.take_stderr();
  std::thread reader, collector;
  try {
    reader = std::thread([shared, out_fd] {
      read_lines(out_fd, shared->channel);
      ::close(out_fd);
    });
    out_fd = -1;
    collector = std::thread([shared, err_fd] {
      shared->tail = collect_tail(err_fd);
      ::close(err_fd);
    });
  } catch (const std::system_error& e) {
    // The script reads the closed control channel as a cancel and ends its work.
    child.close_stdin();
    if (out_fd >= 0) ::close(out_fd);
    ::close(err_fd);
    if (reader.joinable()) reader.join();
    (void)child.wait();
    return fail(fmt::format("Prozessstart: {}", e.what()));
  }

  bool cancel_sent = false, done = false;
  std::optional<std::string> read_error;
  for (;;) {
    if (!cancel_sent && cancelled(cancel)) {
      write_all(child.stdin_fd(), "CANCEL\n");
      cancel_sent = true;
    }
    Item item;
    auto got = shared->channel.receive(item, POLL);
    if (got == Channel::Got::closed) break;
    if (got == Channel::Got::timeout) continue;
    if (auto* error = std::get_if<ReadError>(&item)) {
      read_error = std::move(error->text);
      continue;
    }
    auto& line = std::get<std::string>(item);
    if (line == "DONE") done = true;
    if (!cancel_sent) on_line(line);
  }

  auto status = child.wait();
  if (!status) {
    reader.detach();
    collector.detach();
    return fail(status.error());
  }
  reader.join();
  collector.join();
  child.close_stdin();

  std::string detail(text::trim(shared->tail));
  if (cancel_sent) return fail(fmt::format("Vorgang abgebrochen; Schreibprozess beendet. {}", detail));
  if (status->success() && done && !read_error) return {};
  if (detail.empty()) detail = read_error ? *read_error : status->describe();
  return fail(fmt::format("Vorgang fehlgeschlagen: {}", detail));
}

}  // namespace

Status run(const MapJson& job, std::optional<std::string_view> password, const std::atomic<bool>& cancel,
           const LineHandler& on_line) {
  return run_script(embedded_scripts::supervisor_py, job, password, cancel, on_line);
}

Status run_f3(const MapJson& job, const std::atomic<bool>& cancel, const LineHandler& on_line) {
  return run_script(embedded_scripts::f3_controller_py, job, std::nullopt, cancel, on_line);
}

Status run_script(std::string_view script_text, const MapJson& job, std::optional<std::string_view> password,
                  const std::atomic<bool>& cancel, const LineHandler& on_line) {
  if (cancelled(cancel)) return fail(std::string(CANCELLED_BEFORE_START));

  // Compact, keys in byte order. Refused before anything starts when a text holds a
  // NUL or is not UTF-8 (it could not travel as one argument unchanged).
  std::string job_text;
  try {
    if (holds_nul(job)) throw std::invalid_argument("NUL");
    job_text = job.dump();
  } catch (const std::exception&) {
    return fail(fmt::format("Prozessstart: {}", os_error_text(EINVAL)));
  }

  // The device gate only reads, and it is the longest step before the start: it runs
  // beside the interpreter lookup and the password check, whose failures are still
  // what the caller hears first.
  std::future<Status> gated;
  try {
    gated = std::async(std::launch::async, [&job] { return gate(job); });
  } catch (const std::system_error&) {
    // no thread to spare: the gate runs after the password check instead
  }

  // What runs as root comes only from the fixed interpreter paths.
  auto python = password ? tools::get_root_python3_path() : tools::get_python3_path();
  if (!python) return fail(std::string(NO_PYTHON));

  if (password) {
    if (auto valid = privileged::validate_password(*password); !valid) return valid;
    if (cancelled(cancel)) return fail(std::string(CANCELLED_BEFORE_START));
  }

  if (auto passed = gated.valid() ? gated.get() : gate(job); !passed) return passed;

  std::vector<std::string> command{*python, "-I", "-u", "-c", std::string(script_text), job_text};
  process::Options options;
  options.cwd = "/";
  // A script run as the user ends through its control channel alone: outside the
  // application's process group, a Ctrl-C or hang-up meant for the application does
  // not kill it before it has stopped its tool and removed its files.
  options.new_process_group = !password;
  auto child = password ? privileged::spawn_as_root(*password, std::move(command), options)
                        : process::spawn(command, options);
  if (!child) return fail(fmt::format("Prozessstart: {}", child.error()));
  return supervise(*child, cancel, on_line);
}

}  // namespace process_runner
