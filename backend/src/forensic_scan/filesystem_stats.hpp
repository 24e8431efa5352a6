#pragma once
// Block and inode usage of the file system that holds a path, as statvfs reports it:
// counts of fragment-size blocks and of inodes, never bytes. Runs as the user.
//
//   total_blocks, free_blocks, used_blocks        always, when statvfs answers
//   capacity_percent                              when there are blocks at all
//   total_inodes, used_inodes, free_inodes,       when the inode figures are plausible
//   inode_usage_percent                           (some inodes, no more free than total)
#include <cstdint>
#include <string_view>

#include "json.hpp"

namespace forensic_scan {

// What statvfs says of a file system, as far as the statistics use it.
struct FilesystemFigures {
  uint64_t blocks = 0;       // f_blocks
  uint64_t free_blocks = 0;  // f_bfree: also the blocks kept for the superuser
  uint64_t files = 0;        // f_files
  uint64_t free_files = 0;   // f_ffree
};

// The statistics object of the figures (keys in byte order).
MapJson filesystem_figures(const FilesystemFigures& figures);

// The statistics of the file system holding `path`; an empty object when the path
// holds a NUL byte or statvfs fails.
MapJson filesystem_stats(std::string_view path);

}  // namespace forensic_scan
