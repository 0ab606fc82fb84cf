#include "shared/runtime/stream_read.h"

#include <array>

namespace vantrel_runtime {

std::optional<std::string> read_rest(std::istream& in, std::size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> block;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > limit - out.size()) return std::nullopt;
    out.append(block.data(), got);
  }
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace vantrel_runtime
