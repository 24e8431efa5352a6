#include "forensic_scan/filesystem_stats.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <string>

namespace forensic_scan {
namespace {

// "{:.0f}" rounds an exact half to the even neighbour, as printf does: 12.5 -> "12%".
std::string percent(uint64_t used, uint64_t total) {
  double share = static_cast<double>(used) / static_cast<double>(total);
  return fmt::format("{:.0f}%", share * 100.0);
}

}  // namespace

MapJson filesystem_figures(const FilesystemFigures& f) {
  MapJson stats = MapJson::object();
  uint64_t used = f.blocks > f.free_blocks ? f.blocks - f.free_blocks : 0;
  stats["total_blocks"] = f.blocks;
  stats["free_blocks"] = f.free_blocks;
  stats["used_blocks"] = used;
  if (f.blocks > 0) stats["capacity_percent"] = percent(used, f.blocks);
  // More free inodes than inodes in all is no usable figure: leave them out.
  if (f.files == 0 || f.files < f.free_files) return stats;
  uint64_t used_inodes = f.files - f.free_files;
  stats["total_inodes"] = f.files;
  stats["used_inodes"] = used_inodes;
  stats["free_inodes"] = f.free_files;
  stats["inode_usage_percent"] = percent(used_inodes, f.files);
  return stats;
}

MapJson filesystem_stats(std::string_view path) {
  std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) return MapJson::object();
  struct statvfs st {};
  if (::statvfs(c_path.c_str(), &st) != 0) return MapJson::object();
  return filesystem_figures({st.f_blocks, st.f_bfree, st.f_files, st.f_ffree});
}

}  // namespace forensic_scan
