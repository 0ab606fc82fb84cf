// Feeds arbitrary bytes to every decoder of the DNS codec: whole-message parsing, name reading at
// each offset, record re-encoding, the rewrites and the reply builders. Any read outside the input,
// a crash or an unbounded allocation is a finding.
#include <cstddef>
#include <cstdint>

#include "core/dns_packet.h"
#include "privileged/dns_proxy/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dp = vantrel_core::dns_packet;
  namespace dm = vantrel_privileged::dns_message;
  dp::ByteView in(data, size);

  auto msg = dm::parse(in);
  for (size_t off = 0; off < size && off < 64; ++off) (void)dp::read_name(in, off);
  if (size >= 12) {
    size_t count = size_t{dp::be16(in, 6)} + dp::be16(in, 8) + dp::be16(in, 10);
    (void)dp::reencode_records(in, 12, count, dp::OwnerRewrite{"a.example", {1, 'b', 0}});
  }
  (void)dp::rewrite_query_fqdn(in, "target.example");
  if (auto r = dp::rewrite_response_fqdn(in, "client.example", "target.example")) {
    // A rewritten reply must itself be readable by the same helpers.
    (void)dp::build_truncated_response(*r);
  }
  (void)dp::udp_response_budget(in);
  (void)dp::build_nxdomain_response(in);
  (void)dp::build_servfail_response(in);
  (void)dp::build_truncated_response(in);
  if (msg && !msg->questions.empty()) (void)dp::write_name(msg->questions[0].name);
  return 0;
}
