// The DNS proxy's one-pass readers against the full ones over arbitrary bytes: `scan` accepts exactly
// what `parse` accepts and reports the same id, flags and first question; `skip_name` ends a name
// exactly where `read_name` does and fails where it fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/dns_packet.h"
#include "privileged/dns_proxy/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dp = vantrel_core::dns_packet;
  namespace dm = vantrel_privileged::dns_message;
  const dp::ByteView in(data, size);

  auto parsed = dm::parse(in);
  auto scanned = dm::scan(in);
  if (parsed.has_value() != scanned.has_value()) std::abort();
  if (parsed) {
    if (parsed->id != scanned->id || parsed->flags != scanned->flags) std::abort();
    if (parsed->questions.empty() != !scanned->first.has_value()) std::abort();
    if (scanned->first) {
      const auto& q = parsed->questions.front();
      if (q.name != scanned->first->name || q.type != scanned->first->type ||
          q.klass != scanned->first->klass)
        std::abort();
    }
  }

  // Every offset a name could start at, within what a message of this size could hold.
  for (std::size_t off = 0; off <= size && off < 600; ++off) {
    auto read = dp::read_name(in, off);
    auto skipped = dp::skip_name(in, off);
    if (read.has_value() != skipped.has_value()) std::abort();
    if (read && read->end != *skipped) std::abort();
  }
  return 0;
}
