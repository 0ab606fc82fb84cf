// Feeds arbitrary client bytes (after the connection preface) to the daemon's socket watch, whole and
// cut in two at a point the input picks: any read outside the input, a crash, an unbounded
// allocation, or two readings of the same bytes that disagree is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/server/request_watch.h"

namespace {

std::function<std::uint64_t()> counting_tags() {
  return [n = std::uint64_t{0}]() mutable { return ++n; };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rw = vantrel_daemon_server::request_watch;
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (in.size() + 1);

  rw::RequestWatch whole(counting_tags());
  std::string out_whole;
  const bool whole_ok = whole.feed(in, out_whole);

  rw::RequestWatch split(counting_tags());
  std::string out_split;
  const std::string_view view(in);
  const bool split_ok = split.feed(view.substr(0, cut), out_split) && split.feed(view.substr(cut), out_split);
  if (whole_ok != split_ok || (whole_ok && out_whole != out_split)) std::abort();
  return 0;
}
