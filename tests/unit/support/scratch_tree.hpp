#pragma once
// A fixture tree in a fresh temporary folder (removed afterwards), built with raw
// byte names, and a way to run part of a test in a forked child (another user, a
// private mount namespace, lower limits) whose text result comes back to the test.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

class ScratchTree {
 public:
  ScratchTree() {
    char tmpl[] = "/tmp/quelmor-tree-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // other users may enter (tests that drop root)
  }
  ~ScratchTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Folders along the way are created with mode 0755.
  void dir(std::string_view rel, mode_t mode = 0755) {
    parents(rel);
    check(::mkdir(path(rel).c_str(), mode) == 0 || errno == EEXIST, "mkdir", rel);
    ::chmod(path(rel).c_str(), mode);
  }
  // A regular file of `size` bytes (sparse), with the modification time when given.
  void file(std::string_view rel, off_t size = 0, std::optional<time_t> mtime = std::nullopt) {
    parents(rel);
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open", rel);
    check(::ftruncate(fd, size) == 0, "ftruncate", rel);
    ::close(fd);
    if (mtime) {
      struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
      check(::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat", rel);
    }
  }
  void link(std::string_view rel, const std::string& target) {
    parents(rel);
    check(::symlink(target.c_str(), path(rel).c_str()) == 0, "symlink", rel);
  }
  void fifo(std::string_view rel) {
    parents(rel);
    check(::mkfifo(path(rel).c_str(), 0644) == 0, "mkfifo", rel);
  }

 private:
  void parents(std::string_view rel) {
    for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
      std::string p = path(rel.substr(0, slash));
      check(::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST, "mkdir", rel);
    }
  }
  static void check(bool ok, const char* what, std::string_view rel) {
    if (!ok) throw std::runtime_error(std::string(what) + " " + std::string(rel) + ": " + std::strerror(errno));
  }
  std::string root_;
};

// Runs `fn` in a forked child; its returned text, or "child failed: …".
inline std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  // Close-on-exec: a program the child starts must not keep the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int code = 0;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("child failed: ") + e.what();
      code = 1;
    }
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child failed: ended by a signal";
  return out;
}

// The unprivileged user that tests drop to.
inline constexpr uid_t NOBODY = 65534;

inline void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) throw std::runtime_error("cannot drop to nobody");
}
