/*
 * Answers two questions about an image: whether it starts with the xz magic, and how large it is
 * once unpacked. The first takes at most six bytes read from a regular file, the second a run of
 * xz in list mode whose tab-separated output is parsed. Both report failure as finished German
 * text.
 */
#include "image_inspection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "process.hpp"
#include "text.hpp"

namespace image_inspection {
namespace {

// The literal is split because 7 is a hex digit and would be read as part of the \xFD escape; the
// explicit length keeps the trailing NUL.
constexpr std::string_view XZ_MAGIC{"\xFD" "7zXZ\0", 6};

// Empty fields are kept, so positions stay fixed: splitting "a,,b" at the comma gives "a", "" and
// "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

bool has_xz_magic(std::string_view first_bytes) { return first_bytes.substr(0, 6) == XZ_MAGIC; }

Result<bool> is_xz_compressed(const std::string& image_path) {
  if (image_path.find('\0') != std::string::npos) return fail("Image nicht lesbar: " + os_error_text(EINVAL));
  // Without O_NONBLOCK, opening a FIFO waits for a writer that never comes.
  int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("Image nicht lesbar: " + os_error_text(errno));
  struct stat st;
  int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (e != 0) {
    ::close(fd);
    return fail("Image konnte nicht geprüft werden: " + os_error_text(e));
  }
  char buf[6];
  size_t got = 0;
  // read may deliver fewer bytes than asked, so it repeats until six have arrived or the file
  // ends.
  while (got < sizeof buf) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return fail("Image konnte nicht geprüft werden: " + os_error_text(e));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == sizeof buf && has_xz_magic(std::string_view(buf, got));
}

std::optional<uint64_t> robot_list_total(std::string_view listing) {
  for (auto line : split(listing, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split(line, '\t');
    if (fields.size() < 5 || fields[0] != "totals") continue;
    // With the fields "totals", "1", "1", "500", "4096" the result is 4096; a line whose fifth
    // field does not parse is passed over.
    if (auto total = text::parse_u64(fields[4])) return total;
  }
  return std::nullopt;
}

Result<uint64_t> xz_uncompressed_size(const std::string& xz_path, const std::string& image_path) {
  // "--" ends xz's options: an image path that begins with "-" stays a file name.
  auto out = process::run({xz_path, "--robot", "--list", "--", image_path});
  if (!out) return fail("XZ-Prüfung konnte nicht gestartet werden: " + out.error());
  if (!out->status.success())
    return fail("XZ-Image ist ungültig: " + std::string(text::trim(text::utf8_lossy(out->err))));
  auto total = robot_list_total(text::utf8_lossy(out->out));
  if (!total || *total == 0) return fail("Entpackte Größe des XZ-Images konnte nicht bestimmt werden");
  return *total;
}

}  // namespace image_inspection
