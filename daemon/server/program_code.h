// The daemon program's own read-only pages (its code and constants), handed back once it has started.
//
// Starting touches code that a daemon at rest never runs again: reading the stores, registering each
// profile, the first compilation. Those pages stay mapped into the process for its life, although the
// file they come from holds them. Handing them back drops them from the process; the pages it runs
// afterwards come back from the file (from the page cache, as a minor fault) the next time it runs them.
//
// Only segments the program never writes are handed back: its writable data (and the relocated tables
// the loader wrote and then made read-only) would come back as the file holds them, so they are left
// alone. Shared libraries are left alone too: a running program's own file cannot be rewritten in place,
// a library's can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_server::program_code {

// One page-aligned range of the running program's read-only segments.
struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;  // one past the last byte
};

// The running program's loaded segments without write permission, each shrunk to whole pages.
// Any thread.
std::vector<Range> read_only_ranges();

// Drops the pages of `read_only_ranges()` from the process (they come back on their next use); returns
// how many bytes the ranges span. An error names the range the system refused. Any thread; safe while
// other threads run that code.
vantrel_runtime::Result<std::size_t> hand_back();

}  // namespace vantrel_daemon_server::program_code
