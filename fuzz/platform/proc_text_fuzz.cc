// The texts the daemon and the helper read from /proc: a process's stat line, /proc/loadavg and a
// /proc/net/tcp table. Any text gives a value or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/processes/processes.h"
#include "privileged/server/port_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace processes = vantrel_platform::processes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)processes::parse_stat_start_time(text);
  if (auto parent = processes::parse_stat_parent(text); parent && *parent < 0) std::abort();
  (void)processes::parse_loadavg_last_pid(text);
  const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 53;
  for (const auto& inode : vantrel_privileged::port_owner::listening_inodes_in(std::string(text), port)) {
    if (inode.empty() || inode == "0") std::abort();
  }
  return 0;
}
