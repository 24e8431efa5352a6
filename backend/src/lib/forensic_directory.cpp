/*
 * Reads one directory through its open descriptor. open_at opens it relative to a parent
 * descriptor, next lists its names from the stream, and metadata looks a name up against that same
 * descriptor, so renaming the directory in between does not redirect the lookup. The stream owns
 * the descriptor, and closedir ends both. Failures travel as plain error numbers until text()
 * turns them into words.
 */
#include "forensic_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "result.hpp"

namespace forensic_directory {
namespace {

// Calls `fn` with `name` as a NUL-terminated string. Entry names fit the stack
// buffer (NAME_MAX is 255); only a whole root path may need the heap.
template <class F>
auto with_c_name(std::string_view name, F&& fn) -> decltype(fn("")) {
  // Error{} carries NUL_IN_NAME, which is 0, a number no failed system call reports.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(Error{});
  char buffer[256];
  // The strict comparison leaves room for the terminator: 255 bytes fit the buffer, 256 go to the
  // heap.
  if (name.size() < sizeof buffer) {
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return fn(buffer);
  }
  std::string copy(name);
  return fn(copy.c_str());
}

std::unexpected<Error> os_error(int number) { return std::unexpected(Error{number}); }

}  // namespace

std::string Error::text() const {
  if (number == NUL_IN_NAME) return "data provided contains a nul byte";
  return os_error_text(number);
}

Outcome<Directory> Directory::open_at(int parent_fd, std::string_view name) {
  return with_c_name(name, [parent_fd](const char* c_name) -> Outcome<Directory> {
    int fd = ::openat(parent_fd, c_name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // close may change errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    // On success the stream takes over fd; up to here each failure path has to close it itself.
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    return Directory(stream, static_cast<int64_t>(st.st_dev));
  });
}

Directory::Directory(Directory&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), device_(other.device_) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (stream_) ::closedir(stream_);
    // The source keeps a null stream, so its destructor closes nothing.
    stream_ = std::exchange(other.stream_, nullptr);
    device_ = other.device_;
  }
  return *this;
}

Directory::~Directory() {
  if (stream_) ::closedir(stream_);
}

Outcome<struct stat> Directory::metadata(std::string_view name) const {
  int dir = fd();
  return with_c_name(name, [dir](const char* c_name) -> Outcome<struct stat> {
    struct stat st;
    if (::fstatat(dir, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return st;
  });
}

std::optional<Outcome<std::string_view>> Directory::next() {
  for (;;) {
    // readdir reports an error only through errno, which is per thread.
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    if (!entry) {
      if (errno == 0) return std::nullopt;
      return os_error(errno);
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return Outcome<std::string_view>(name);
  }
}

}  // namespace forensic_directory
