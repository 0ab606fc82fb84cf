// How large a DNS policy the root helper takes, and how large a policy is on its way there. The
// helper reads requests of at most 64 MiB; an ApplyDnsPolicy that does not fit is refused whole, and
// every name of it would then resolve. So the daemon refuses an edit after which its profiles' DNS
// policy would not fit, and keeps what it pushes under the limit (the locked profiles' names first).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_executor::dns_policy_size {

// The largest request the root helper reads.
inline constexpr std::uint64_t kHelperRequestBytes = 64ull * 1024 * 1024;
// What the policy's names may fill of it: the rest is room for the message's own framing.
inline constexpr std::uint64_t kMaxPolicyBytes = 60ull * 1024 * 1024;
// The framing of one remap entry at most (tag and length bytes of the entry, its key and its value).
inline constexpr std::uint64_t kRemapFraming = 16;

// The size of one blocked entry on the wire: its bytes and the separator joining it to the next.
inline std::uint64_t entry_bytes(std::string_view entry) {
  return entry.size() + 1;
}
inline std::uint64_t remap_bytes(const std::string& name, const std::string& target) {
  return name.size() + target.size() + kRemapFraming;
}

// The size of a policy of these blocked entries and remaps, as the helper will be sent it.
inline std::uint64_t policy_bytes(const std::vector<std::string>& blocked,
                                  const std::map<std::string, std::string>& remaps) {
  std::uint64_t n = 0;
  for (const auto& e : blocked) n += entry_bytes(e);
  for (const auto& [name, target] : remaps) n += remap_bytes(name, target);
  return n;
}

}  // namespace vantrel_daemon_executor::dns_policy_size
