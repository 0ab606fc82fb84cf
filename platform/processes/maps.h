// The file mappings of a process as the kernel lists them in /proc/PID/maps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel_platform::processes {

// One line of a maps text that maps a file by path: its address range, the device and inode the kernel
// recorded for it (all zero, with `identified` false, where they did not read), and the path as the
// kernel shows it, " (deleted)" included. The views point into the text.
struct MapsLine {
  std::string_view range;
  unsigned major = 0, minor = 0;
  std::uint64_t inode = 0;
  bool identified = false;
  std::string_view path;
};

// Every line of `maps` that maps a file by path, in order; anonymous and special mappings ("[heap]",
// "[vdso]", ...) are left out. A path may hold spaces.
std::vector<MapsLine> maps_lines(std::string_view maps);

}  // namespace vantrel_platform::processes
