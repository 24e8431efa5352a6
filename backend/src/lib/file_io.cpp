#include "file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace file_io {
namespace {

// A NUL inside a path would silently cut it short: refuse it as the system does an
// invalid argument.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

int open_for_writing(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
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

Result<std::string> read_file(const std::string& path) {
  if (has_nul(path)) return fail(os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace file_io
