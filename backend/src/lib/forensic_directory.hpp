#pragma once
// One open directory for the privileged directory scan, never reached through a
// symbolic link. Names pass through as raw bytes exactly as the file system stores
// them; nothing here converts them to text.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace forensic_directory {

// An operating-system error number, or NUL_IN_NAME for a name holding a NUL byte,
// which cannot be handed to the system at all.
struct Error {
  static constexpr int NUL_IN_NAME = 0;
  int number = NUL_IN_NAME;
  // "{description} (os error {n})", or "data provided contains a nul byte".
  std::string text() const;
};

template <class T>
using Outcome = std::expected<T, Error>;

class Directory {
 public:
  // Opens the directory `name` relative to `parent_fd` (the fd() of an open
  // directory, or AT_FDCWD, where `name` may be a whole path whose leading
  // components are followed). The last component is never followed: a symbolic
  // link fails (ENOTDIR on Linux, ELOOP on macOS), as does anything but a directory.
  static Outcome<Directory> open_at(int parent_fd, std::string_view name);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The status of one entry of this directory; a symbolic link yields its own.
  Outcome<struct stat> metadata(std::string_view name) const;

  // The next entry name ("." and ".." skipped), an error, or nullopt at the end. The
  // view is valid until the next call. Reading on after an error is allowed.
  std::optional<Outcome<std::string_view>> next();

  int fd() const { return ::dirfd(stream_); }
  // st_dev of the opened directory itself: a mount point reports the mounted volume.
  int64_t device() const { return device_; }

 private:
  Directory(DIR* stream, int64_t device) : stream_(stream), device_(device) {}
  DIR* stream_ = nullptr;
  int64_t device_ = 0;
};

}  // namespace forensic_directory
