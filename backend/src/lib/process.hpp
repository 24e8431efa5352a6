#pragma once
// Child processes started with argument lists (never through a shell unless the
// argument list names one). Pipes are close-on-exec in the parent; children get
// default signal dispositions and an empty signal mask.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace process {

struct Options {
  std::optional<std::string> cwd;
  // When set, the child's environment is exactly these "KEY=value" entries.
  std::optional<std::vector<std::string>> env;
  bool pipe_stdin = true;   // false: the child's standard input is /dev/null
  bool pipe_stdout = true;  // false: the child's standard output goes to /dev/null
  bool new_process_group = false;
  // A child that has not ended this long after its start is killed together with
  // its process group (it is started as a group of its own for this, so helpers it
  // started die with it and free the pipes), reaped, and communicate() fails with
  // time_limit_text(). Unset: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

// How a child ended: the exit code, or the signal that ended it.
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1" / "signal: 9 (SIGKILL)" / "signal: 6 (SIGABRT) (core dumped)",
  // the form used in failure texts.
  std::string describe() const;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child with the parent's ends of its pipes (-1 where not piped).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pipes and waits for the child if not yet waited for

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Hands the parent's end of a pipe to the caller, who closes it (-1 when not piped).
  int take_stdout() { return std::exchange(out_, -1); }
  int take_stderr() { return std::exchange(err_, -1); }

  // Writes `data` to standard input, reads both outputs to their ends (all at once,
  // so no pipe can stall the child), closes standard input and waits; with a time
  // limit, no longer than the limit allows.
  Result<Output> communicate(std::string_view data = {});
  Result<ExitStatus> wait();

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, const Options& options);
  void reset();  // closes the pipes and waits for the child if not yet waited for
  Result<Output> end_at_time_limit();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
  std::optional<std::chrono::milliseconds> limit_;
  std::chrono::steady_clock::time_point deadline_;
};

// The failure text of a child ended at its time limit: "keine Antwort nach 60 s, abgebrochen".
std::string time_limit_text(std::chrono::milliseconds limit);

// Starts argv[0] (a path, or a name searched on PATH) with all three streams piped
// (standard input per options). A start failure is the operating system's text; an
// argument holding a NUL byte is refused as an invalid argument.
Result<Child> spawn(const std::vector<std::string>& argv, const Options& options = {});

// The path of the running executable, read from the system at the first call and
// kept: once an update has replaced the file, the system's link names the old one.
// Entry points call it at start-up. The error is the system's text.
Result<std::string> own_executable();

// spawn + communicate. Standard input is a pipe carrying `input` when one is given,
// otherwise the null device (options.pipe_stdin is then ignored).
Result<Output> run(const std::vector<std::string>& argv, std::optional<std::string_view> input = std::nullopt,
                   Options options = {});

// run without input under a time limit (see Options::time_limit).
Result<Output> run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace process
