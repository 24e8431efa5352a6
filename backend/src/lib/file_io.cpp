#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace file_io {
namespace {

// A NUL inside a path would silently cut it short: refuse it as the system does an
// invalid argument.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Opened without blocking (a FIFO without a peer would wait forever), then kept only
// when it is a regular file; -1 with errno set otherwise.
int open_regular(const std::string& path, int flags) {
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int open_for_writing(const std::string& path) {
  int fd = open_regular(path, O_WRONLY | O_CREAT);
  if (fd < 0) return -1;
  // Truncated only now that it is known to be a regular file.
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail(os_error_text(EFBIG));
    }
  }
  ::close(fd);
  return out;
}

Status write_file(const std::string& path, std::string_view content) {
  int fd = open_for_writing(path);
  if (fd < 0) return fail(os_error_text(errno));
  bool ok = write_all(fd, content);
  int e = errno;
  ::close(fd);
  if (!ok) return fail(os_error_text(e));
  return {};
}

Status write_text_file(const std::string& path, std::string_view content) {
  int fd = open_for_writing(path);
  if (fd < 0) return fail("Datei konnte nicht erstellt werden: " + os_error_text(errno));
  bool ok = write_all(fd, content);
  int e = errno;
  ::close(fd);
  if (!ok) return fail("Schreibfehler: " + os_error_text(e));
  return {};
}

Result<Json> write_text_file_command(AppHandle&, const Args& args) {
  auto a = args.decode<std::string, std::string>("path", "content");
  if (!a) return fail(a.error());
  auto& [path, content] = *a;
  if (auto done = write_text_file(path, content); !done) return fail(done.error());
  return Json();
}

}  // namespace file_io
