/*
 * Turns a process start into a single directory scan when the first argument after the program
 * path is the helper option. Arguments and root rights are checked before any scanning, and the
 * result goes to the given descriptors. An empty optional hands control back to the normal start;
 * a number is the exit status.
 */
#include "forensic_scan/helper_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "forensic_scan/scan.hpp"

namespace forensic_scan {
namespace {

constexpr std::string_view NO_DIRECTORY = "Verzeichnis für die Prüfung fehlt";
constexpr std::string_view INVALID_CALL = "Ungültiger Aufruf der Verzeichnisprüfung";
constexpr std::string_view NOT_ROOT = "Verzeichnisprüfung benötigt Administrator-Rechte";

// Writes all of `data`; the error number of a failed write, 0 on success.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write has taken no bytes, so the same data is tried again. A short write is
    // handled below by dropping only the part written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int refuse(int err_fd, std::string_view message) {
  // The write's result is ignored: exit status 1 reports the refusal even if the text is lost.
  write_all(err_fd, std::string(message) + "\n");
  return 1;
}

}  // namespace

std::optional<int> helper_exit_code(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return helper_exit_code(args, STDOUT_FILENO, STDERR_FILENO);
}

std::optional<int> helper_exit_code(const std::vector<std::string_view>& args, int out_fd, int err_fd) {
  if (args.size() < 2 || args[1] != HELPER_OPTION) return std::nullopt;
  if (args.size() < 3) return refuse(err_fd, NO_DIRECTORY);
  if (args.size() > 3 || !args[2].starts_with('/')) return refuse(err_fd, INVALID_CALL);
  if (::geteuid() != 0) return refuse(err_fd, NOT_ROOT);

  // A reader that went away is a write error to report, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // With `replace`, invalid UTF-8 becomes a replacement character; the default handler would throw
  // and lose the whole report.
  std::string out = scan(args[2]).dump(-1, ' ', false, MapJson::error_handler_t::replace);
  if (int e = write_all(out_fd, out); e != 0) {
    write_all(err_fd, os_error_text(e) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace forensic_scan
