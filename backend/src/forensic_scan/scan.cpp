/*
 * Walks a directory tree depth first with an explicit stack of open directories and turns the
 * tallies into a JSON report. Each entry's status is read through its parent's descriptor and
 * counted in Scan; directories on the root's device are then pushed, and regular files are offered
 * to the ranked lists. Those lists, the extension table and the error lines are capped, while the
 * counters run on. A failed entry or directory is recorded and the walk continues. report() runs
 * once the stack is empty and reads the finished state.
 */
#include "forensic_scan/scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "disks.hpp"
#include "text.hpp"

namespace forensic_scan {
namespace {

using forensic_directory::Directory;

// Seven days, 604800 seconds.
constexpr int64_t RECENT_SECONDS = 7 * 24 * 60 * 60;

// Kept in lower case; is_system_name compares whole names and ignores ASCII case.
constexpr std::array<std::string_view, 7> SYSTEM_NAMES = {
    ".trashes",        ".fseventsd",      "$recycle.bin",          ".spotlight-v100",
    ".temporaryitems", ".documentrevisions-v100", "system volume information",
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Larger values come first and equal values go by path, so the ranking does not depend on the
// order in which directories return their entries.
bool ranks_before(uint64_t value, std::string_view path, const Ranked::value_type& entry) {
  return value > entry.first || (value == entry.first && path < entry.second);
}

// One level of the walk: the open directory, its root-relative path (raw bytes,
// "/" for the root) and whether it lies inside a system folder.
struct Frame {
  Directory dir;
  std::string path;
  // Handed down to each child frame, so everything below a system folder counts as non-user
  // whatever its own name.
  bool non_user;
};

class Walk {
 public:
  Walk() {
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    // With a clock before 1970 no age can be judged, and regular_file then ranks every file as
    // recent. Otherwise the threshold is now minus seven days, but at least 0: a clock at 1000000
    // gives 395200.
    now_known_ = now.tv_sec >= 0;
    threshold_ = std::max<int64_t>(0, static_cast<int64_t>(now.tv_sec) - RECENT_SECONDS);
  }

  void run(std::string_view root) {
    // A root that cannot be opened leaves one error and zero counts; the report is still built,
    // with "complete" false.
    auto opened = Directory::open_at(AT_FDCWD, root);
    if (!opened) {
      s_.error(text::utf8_lossy(root), opened.error());
      return;
    }
    root_device_ = opened->device();
    stack_.push_back(Frame{std::move(*opened), "/", false});
    while (!stack_.empty()) {
      // Three outcomes: nothing means the directory is finished, an error abandons the rest of it,
      // and a name is processed. In the first two cases the walk resumes in the parent.
      auto item = stack_.back().dir.next();
      if (!item) {
        stack_.pop_back();
      } else if (!*item) {
        // The path belongs to the frame, so it has to be used before the pop.
        s_.error(text::utf8_lossy(stack_.back().path), item->error());
        stack_.pop_back();
      } else {
        entry(**item);
      }
    }
  }

  Scan& state() { return s_; }

 private:
  void entry(std::string_view name) {
    // The frame may move when a subdirectory is pushed; nothing below holds it across.
    const Frame& parent = stack_.back();
    const bool at_root = parent.path == "/";
    // The root contributes an empty prefix, so "a" becomes "/a" and not "//a"; inside "/a", "b"
    // becomes "/a/b".
    joined_.assign(at_root ? std::string_view() : std::string_view(parent.path));
    joined_ += '/';
    joined_ += name;
    // Must follow each change of joined_, or path_text would return the previous entry's path.
    text_ready_ = false;
    const bool non_user = parent.non_user || is_system_name(name);

    auto status = parent.dir.metadata(name);
    if (!status) {
      s_.error(path_text(), status.error());
      return;
    }
    // Entries whose status could not be read are not counted here, only as errors.
    ++s_.total_items;
    if (!non_user) ++s_.user_items;
    if (at_root && s_.top_level_items.size() < TOP_LEVEL_LIMIT) s_.top_level_items.push_back(text::utf8_lossy(name));

    const mode_t type = status->st_mode & S_IFMT;
    if (type == S_IFDIR) {
      ++s_.directory_count;
      if (!non_user) ++s_.user_directory_count;
      // A mount point counts as a directory but is not entered, so other file systems do not mix
      // into the figures.
      if (static_cast<int64_t>(status->st_dev) != root_device_) {
        ++s_.skipped_mounts;
        return;
      }
      // Opened relative to the parent's descriptor, so the full path is not resolved again.
      auto child = Directory::open_at(parent.dir.fd(), name);
      if (!child) {
        s_.error(path_text(), child.error());
        return;
      }
      // Something may have been mounted there since the status was read.
      if (child->device() != root_device_) {
        ++s_.skipped_mounts;
        return;
      }
      stack_.push_back(Frame{std::move(*child), joined_, non_user});
    } else if (type == S_IFREG) {
      ++s_.file_count;
      if (!non_user) ++s_.user_file_count;
      regular_file(name, *status);
    } else if (type == S_IFLNK) {
      // Sockets, FIFOs and devices match no branch and show up only in the item totals.
      ++s_.symlink_count;
    }
  }

  void regular_file(std::string_view name, const struct stat& st) {
    if (name.starts_with('.')) {
      ++s_.hidden_files_count;
      if (s_.hidden_files.size() < LIST_LIMIT) s_.hidden_files.push_back(path_text());
    }
    // A negative size cast to unsigned would become huge and head the list, hence the 0.
    rank(s_.largest, st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size));
    const int64_t modified = std::max<int64_t>(0, static_cast<int64_t>(st.st_mtime));
    if (!now_known_ || modified >= threshold_) rank(s_.recent, static_cast<uint64_t>(modified));
    s_.count_extension(extension_of(name));
  }

  // Most files rank behind a full list's last entry: one comparison, no path text.
  void rank(Ranked& list, uint64_t value) {
    // Strictly less: with 500 in last place, 499 ends here, while another 500 goes on to top(),
    // where the path decides.
    if (list.size() >= LIST_LIMIT && value < list.back().first) return;
    top(list, value, path_text());
  }

  // The current entry's path as text, converted once and only when something shows it.
  const std::string& path_text() {
    if (!text_ready_) {
      if (text::is_valid_utf8(joined_)) text_.assign(joined_);
      else text_ = text::utf8_lossy(joined_);
      text_ready_ = true;
    }
    return text_;
  }

  Scan s_;
  std::vector<Frame> stack_;
  std::string joined_;
  std::string text_;
  bool text_ready_ = false;
  int64_t root_device_ = 0;
  int64_t threshold_ = 0;
  bool now_known_ = true;
};

MapJson ranked_paths(const Ranked& list) {
  MapJson out = MapJson::array();
  for (const auto& [value, path] : list) out.push_back(path);
  return out;
}

MapJson report(Scan& s, std::chrono::steady_clock::time_point start) {
  // The views point into s.extensions, which must stay unchanged until the names are copied into
  // the JSON below.
  std::vector<std::pair<std::string_view, uint64_t>> types(s.extensions.begin(), s.extensions.end());
  // Being stable, the sort leaves extensions with equal counts in the order the table gave them.
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  MapJson distribution = MapJson::array();
  for (size_t i = 0; i < types.size() && i < LIST_LIMIT; ++i)
    distribution.push_back({{"count", types[i].second}, {"extension", types[i].first}});

  MapJson largest = MapJson::array();
  for (size_t i = 0; i < s.largest.size() && i < LARGEST_SHOWN; ++i) {
    const auto& [size, path] = s.largest[i];
    largest.push_back({{"path", path}, {"size_bytes", size}, {"size_human", disks::format_bytes(size)}});
  }

  MapJson quality;
  // A skipped mount makes the scan incomplete just as an error does, even though nothing failed.
  quality["complete"] = s.error_count == 0 && s.skipped_mounts == 0;
  auto elapsed = std::chrono::steady_clock::now() - start;
  quality["duration_ms"] =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // checked_report rejects the helper's output unless this is true.
  quality["elevated"] = ::geteuid() == 0;
  quality["error_count"] = s.error_count;
  quality["errors"] = s.error_lines;
  quality["follows_symlinks"] = false;
  quality["io_error_count"] = s.io_error_count;
  quality["list_limit"] = LIST_LIMIT;
  quality["max_depth"] = nullptr;
  quality["other_error_count"] = s.other_error_count;
  quality["permission_denied_count"] = s.permission_denied_count;
  quality["skipped_mounts"] = s.skipped_mounts;
  quality["type_overflow"] = s.type_overflow;

  MapJson out;
  out["directory_count"] = s.directory_count;
  out["file_count"] = s.file_count;
  out["file_type_distribution"] = std::move(distribution);
  out["hidden_files"] = s.hidden_files;
  out["hidden_files_count"] = s.hidden_files_count;
  out["largest_files"] = std::move(largest);
  out["recently_modified"] = ranked_paths(s.recent);
  out["scan_quality"] = std::move(quality);
  out["symlink_count"] = s.symlink_count;
  out["top_level_items"] = s.top_level_items;
  out["total_file_count"] = s.file_count;
  out["total_items"] = s.total_items;
  out["user_directory_count"] = s.user_directory_count;
  out["user_file_count"] = s.user_file_count;
  out["user_items"] = s.user_items;
  return out;
}

}  // namespace

// Keeps the list sorted and within LIST_LIMIT. A full list takes a new entry only if it ranks
// before the last one, which then drops off the end.
void top(Ranked& list, uint64_t value, std::string_view path) {
  if (list.size() >= LIST_LIMIT && !ranks_before(value, path, list.back())) return;
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return ranks_before(value, path, entry); });
  list.emplace(at, value, std::string(path));
  if (list.size() > LIST_LIMIT) list.resize(LIST_LIMIT);
}

// Every error is counted in exactly one class; only the text lines stop at ERROR_LINE_LIMIT, so
// the counts may exceed the lines listed.
void Scan::error(std::string_view path, const forensic_directory::Error& e) {
  ++error_count;
  switch (e.number) {
    case EACCES:
    case EPERM: ++permission_denied_count; break;
    case EIO:
    case ENXIO:
    case ENODEV: ++io_error_count; break;
    default: ++other_error_count; break;
  }
  if (error_lines.size() < ERROR_LINE_LIMIT) {
    std::string line(path);
    line += ": ";
    line += e.text();
    error_lines.push_back(std::move(line));
  }
}

// Once the table is full, known extensions are still counted. type_overflow counts files with an
// unlisted extension, not distinct extensions.
void Scan::count_extension(std::string_view extension) {
  if (auto it = extensions.find(extension); it != extensions.end()) {
    ++it->second;
  } else if (extensions.size() < EXTENSION_LIMIT) {
    extensions.emplace(std::string(extension), 1);
  } else {
    ++type_overflow;
  }
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz". ".profile" has its only dot at position 0 and "name." has nothing after
  // it, so both count as having no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(NO_EXTENSION);
  return text::lower_case(name.substr(dot + 1));
}

bool is_system_name(std::string_view name) {
  for (std::string_view system : SYSTEM_NAMES) {
    // std::equal reads as many characters from the second range as the first one has, so the
    // lengths must match first.
    if (name.size() != system.size()) continue;
    if (std::equal(name.begin(), name.end(), system.begin(),
                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
      return true;
  }
  return false;
}

MapJson scan(std::string_view path) {
  // Taken before the walk, so "duration_ms" includes opening the root.
  const auto start = std::chrono::steady_clock::now();
  Walk walk;
  walk.run(path);
  return report(walk.state(), start);
}

}  // namespace forensic_scan
