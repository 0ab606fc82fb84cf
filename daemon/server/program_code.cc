#include "daemon/server/program_code.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel_daemon_server::program_code {
namespace {

int collect_program_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<std::vector<Range>*>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // Whole pages inside the segment only: a page shared with a neighbour is left as it is.
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + segment.p_memsz) & ~(page - 1);
    if (begin < end) out.push_back(Range{begin, end});
  }
  return 1;  // the program itself is the first object listed: stop there
}

}  // namespace

std::vector<Range> read_only_ranges() {
  std::vector<Range> out;
  ::dl_iterate_phdr(collect_program_segments, &out);
  return out;
}

vantrel_runtime::Result<std::size_t> hand_back() {
  std::size_t spanned = 0;
  for (const Range& range : read_only_ranges()) {
    // A private mapping of the file: the pages dropped are read from the file again on their next use.
    if (::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED) != 0) {
      const int error = errno;
      return vantrel_runtime::fail("could not hand back the program's pages at " +
                                   std::to_string(range.begin) + ": " + std::strerror(error));
    }
    spanned += range.end - range.begin;
  }
  return spanned;
}

}  // namespace vantrel_daemon_server::program_code
