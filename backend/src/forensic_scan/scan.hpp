#pragma once
// The directory scan of a mounted volume: counts, ranked lists and the extension
// table of everything below one directory, never following a symbolic link, never
// leaving the volume, never opening a file. It runs as root in the executable's
// helper mode, which prints the report as JSON.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forensic_directory.hpp"
#include "json.hpp"

namespace forensic_scan {

inline constexpr size_t LIST_LIMIT = 15;
inline constexpr size_t TOP_LEVEL_LIMIT = 30;
inline constexpr size_t ERROR_LINE_LIMIT = 20;
inline constexpr size_t EXTENSION_LIMIT = 4096;
inline constexpr size_t LARGEST_SHOWN = 10;
inline constexpr std::string_view NO_EXTENSION = "(no extension)";

// (value, path), value descending, equal values by path ascending (byte-wise).
using Ranked = std::vector<std::pair<uint64_t, std::string>>;

// Bounded ranked insertion: a full list takes the pair only when it ranks before the
// last entry, and never holds more than LIST_LIMIT entries.
void top(Ranked& list, uint64_t value, std::string_view path);

// The walk state of one scan.
struct Scan {
  Ranked largest;
  Ranked recent;
  std::vector<std::string> hidden_files;
  std::vector<std::string> top_level_items;
  std::vector<std::string> error_lines;

  uint64_t file_count = 0;
  uint64_t directory_count = 0;
  uint64_t symlink_count = 0;
  uint64_t total_items = 0;
  uint64_t user_items = 0;
  uint64_t user_file_count = 0;
  uint64_t user_directory_count = 0;
  uint64_t hidden_files_count = 0;

  std::map<std::string, uint64_t, std::less<>> extensions;

  uint64_t error_count = 0;
  uint64_t skipped_mounts = 0;
  uint64_t type_overflow = 0;
  uint64_t permission_denied_count = 0;
  uint64_t io_error_count = 0;
  uint64_t other_error_count = 0;

  // Counts one error by kind and keeps its line "{path}: {text}" while fewer than
  // ERROR_LINE_LIMIT are held.
  void error(std::string_view path, const forensic_directory::Error& e);
  // One more regular file under `extension` (already lower-cased), or type_overflow
  // when the table is full and the extension new.
  void count_extension(std::string_view extension);
};

// The extension key of a file name: the lower-cased text after the last ".",
// unless that dot is the first byte; NO_EXTENSION without one or when it is empty.
std::string extension_of(std::string_view name);

// True for the folders operating systems keep for themselves (".Trashes",
// "$RECYCLE.BIN", ...), compared ASCII-case-insensitively.
bool is_system_name(std::string_view name);

// Walks everything below `path` (raw bytes, absolute) and returns the
// DirectoryScanReport, keys in byte-wise order. Never fails: every problem is
// counted in its scan_quality.
MapJson scan(std::string_view path);

}  // namespace forensic_scan
