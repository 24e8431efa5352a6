/*
 * Starts children with posix_spawn and moves their data through pipes in a poll loop. spawn checks
 * the arguments, makes the pipes and hands the process id, the parent's pipe ends and the deadline
 * to a Child; communicate feeds and drains it, then finishes in wait or, past the deadline, in
 * end_at_time_limit. run and run_within chain these steps. A Child owns its descriptors and its
 * unreaped process, and -1 marks a descriptor that is closed, handed away or was not piped.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the descriptor it holds when it goes out of scope.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int held) : fd(held) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close_fd(fd); }
};

// A descriptor that becomes readable when the child ends; -1 where the system has none.
// (Debian 12's C library declares pidfd_open without C linkage, so the system call.)
int exit_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A child that exits before reading its input must not kill us with SIGPIPE.
void ignore_sigpipe() {
  // The static initialiser runs once even when several threads spawn together. The setting covers
  // the whole process: a write to a closed pipe then fails with EPIPE.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  // The lookup returns null for a number without a name, such as a real-time signal; the text then
  // carries the number alone.
  const char* name = sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string()) +
         (core_dumped ? " (core dumped)" : "");
}

// The member defaults make this an empty Child first, so the reset inside the assignment finds
// nothing to close or wait for.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Blocks until the child held so far has ended, if it was not yet waited for.
    reset();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    waited_ = o.waited_;
    limit_ = o.limit_;
    deadline_ = o.deadline_;
    // Emptying the source keeps its destructor from closing the descriptors or reaping the child
    // that now belong here.
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
    o.waited_ = true;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  // The pipes go first: a child waiting for input sees its end, and one blocked on a full output
  // pipe gets a write error. Waiting first could hang on either. The time limit is not applied
  // here.
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !waited_) (void)wait();
  pid_ = -1;
  waited_ = false;
  limit_.reset();
}

void Child::close_stdin() { close_fd(in_); }

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  // Set after a successful reap, so that reset does not wait again on a process id the system may
  // have given to another child.
  waited_ = true;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

Result<Output> Child::communicate(std::string_view data) {
  using namespace std::chrono;
  Output output;
  // With nothing to send, the child must see the end of its input at once, or one that reads to
  // the end would wait forever.
  if (in_ >= 0 && data.empty()) close_fd(in_);
  // Under a limit the child's end is watched too: one that closed its pipes but
  // keeps running still meets the limit. Without that descriptor the pipes alone
  // are bounded.
  OwnedFd ended(limit_ ? exit_watch(pid_) : -1);
  bool running = ended.fd >= 0;
  while (in_ >= 0 || out_ >= 0 || err_ >= 0 || running) {
    int wait_ms = -1;
    if (limit_) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms and does not count as passed already.
      auto left = ceil<milliseconds>(deadline_ - steady_clock::now()).count();
      if (left <= 0) return end_at_time_limit();
      // poll takes an int. A longer limit merely wakes the loop after INT_MAX milliseconds, and
      // the remaining time is computed afresh.
      wait_ms = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
    }
    pollfd fds[4];
    int n = 0;
    if (in_ >= 0) fds[n++] = {in_, POLLOUT, 0};
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (running) fds[n++] = {ended.fd, POLLIN, 0};
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (int i = 0; i < n; ++i) {
      // Any event bit counts, hang-up and error included: the read or write below then reports the
      // end or the failure, and the descriptor is closed.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == ended.fd) {
        // The child has ended, but its pipes may still hold output, so the loop goes on until they
        // are closed too.
        running = false;
      } else if (fd == in_) {
        // No more than a pipe takes at once after POLLOUT: a longer write would block
        // while the child, its output unread, blocks too (and the limit would pass).
        ssize_t w = ::write(in_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {  // the child closed its end (EPIPE): the rest is not wanted
          close_fd(in_);
          continue;
        }
        data.remove_prefix(static_cast<size_t>(w));
        if (data.empty()) close_fd(in_);
      } else {
        char buf[65536];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // Zero means that every holder of the write end has closed it, including helpers that
        // inherited it from the child.
        if (r <= 0) {
          // The member itself must be closed and set to -1; closing the local copy would leave the
          // loop polling a dead descriptor.
          close_fd(fd == out_ ? out_ : err_);
          continue;
        }
        (fd == out_ ? output.out : output.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  // Without a limit this can still block, since a child may close its pipes and keep running.
  auto status = wait();
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

// Called with limit_ set, which also made spawn give the child its own process group; the negative
// id below addresses that group. Output gathered so far is dropped.
Result<Output> Child::end_at_time_limit() {
  // Not reaped yet, so the group id still names this child's group and no other.
  ::kill(-pid_, SIGKILL);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  (void)wait();
  return fail(time_limit_text(*limit_));
}

std::string time_limit_text(std::chrono::milliseconds limit) {
  // The g format leaves out trailing zeros: 60000 ms reads 60 and 1500 ms reads 1.5.
  return fmt::format("keine Antwort nach {:g} s, abgebrochen", static_cast<double>(limit.count()) / 1000.0);
}

Result<Child> spawn(const std::vector<std::string>& argv, const Options& options) {
  ignore_sigpipe();
  if (argv.empty()) return fail(os_error_text(EINVAL));
  // The strings are passed on as C strings, so a NUL inside would silently cut an argument short.
  for (const auto& a : argv)
    if (has_nul(a)) return fail(os_error_text(EINVAL));
  if (options.cwd && has_nul(*options.cwd)) return fail(os_error_text(EINVAL));
  if (options.env)
    for (const auto& e : *options.env)
      if (has_nul(e)) return fail(os_error_text(EINVAL));

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec is set as the pipes are made, so a child started by another thread at that
  // moment does not keep a copy. A stray write end would hold back the end of the output.
  if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because closing descriptors may change errno.
    int e = errno;
    cleanup();
    return fail(os_error_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on the standard descriptor lacks the close-on-exec flag, so it survives the
  // start of the program while the original is closed.
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Takes effect before the program is executed, so a relative path in argv[0] is resolved from
  // the new folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec; without this the child would inherit the SIGPIPE
  // setting made above.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group || options.time_limit) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  char** envp = environ;
  if (options.env) {
    for (const auto& e : *options.env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    envp = envs.data();
  }

  pid_t pid = -1;
  bool by_path = argv[0].find('/') != std::string::npos;
  // Both calls return the error number directly instead of setting errno.
  int rc = by_path ? posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp)
                   : posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return fail(os_error_text(rc));
  }
  // The parent must drop its copies of the child's ends: holding a write end itself, it would wait
  // forever for the end of the output.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  Child child;
  child.pid_ = pid;
  child.limit_ = options.time_limit;
  child.deadline_ = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

Result<std::string> own_executable() {
  // The first result is kept for the life of the process, a failure included.
  static const Result<std::string> path = []() -> Result<std::string> {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec.value()));
    return target.string();
  }();
  return path;
}

Result<Output> run(const std::vector<std::string>& argv, std::optional<std::string_view> input, Options options) {
  // An input that is given but empty still makes a pipe, which communicate closes straight away.
  options.pipe_stdin = input.has_value();
  auto child = spawn(argv, options);
  if (!child) return fail(child.error());
  return child->communicate(input.value_or(std::string_view()));
}

Result<Output> run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Options options;
  options.time_limit = limit;
  return run(argv, std::nullopt, std::move(options));
}

}  // namespace process
