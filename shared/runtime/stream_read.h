// Reading what is left of an input stream into memory without exceptions.
//
// A read error below a file stream (EIO, a folder opened as if it were a file, a /proc file whose
// process ended) makes libstdc++'s file buffer throw from its refill. Reading through a
// stream-buffer iterator lets that exception out; istream::read catches it and sets badbit, so
// reading in blocks turns the error into a value every caller can answer as its own failure.
#pragma once

#include <cstddef>
#include <istream>
#include <limits>
#include <optional>
#include <string>

namespace vantrel_runtime {

// The rest of `in`, or nothing when a read failed (badbit set) or more than `limit` bytes remain.
// Does not throw, unless the caller asked the stream to throw on badbit.
std::optional<std::string> read_rest(std::istream& in,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vantrel_runtime
