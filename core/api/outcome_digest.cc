#include "core/api/outcome_digest.h"

#include <algorithm>
#include <string_view>

#include "shared/runtime/siphash.h"

namespace vantrel_core::api {
namespace {

using vantrel_runtime::SipHash13;

void write_text(SipHash13& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_u8(0xFF);
}

void write_list(SipHash13& h, const std::vector<std::string>& xs) {
  h.write_u64(xs.size());
  for (const auto& x : xs) write_text(h, x);
}

void write_optional(SipHash13& h, const std::optional<std::string>& s) {
  h.write_u64(s ? 1 : 0);
  if (s) write_text(h, *s);
}

}  // namespace

std::uint64_t outcome_digest(const std::vector<std::string>& active_profile_ids,
                             const compile::CompiledEnforcement& e) {
  SipHash13 h;
  std::vector<std::string> ids = active_profile_ids;
  std::sort(ids.begin(), ids.end());
  write_list(h, ids);
  write_list(h, e.blocked_websites);
  write_list(h, e.own_website_patterns);
  write_list(h, e.website_exceptions);
  write_list(h, e.blocked_apps);
  write_list(h, e.blocked_dns_domains);
  h.write_u64(e.dns_remapping.size());
  for (const auto& [k, v] : e.dns_remapping) {
    write_text(h, k);
    write_text(h, v);
  }
  h.write_u8(e.internet_blocked ? 1 : 0);
  write_list(h, e.locked_files);
  h.write_u8(e.safe_search ? 1 : 0);
  h.write_u8(e.block_adult_content ? 1 : 0);
  write_list(h, e.android_filter_hosts);
  write_optional(h, e.youtube_suggestions_json);
  write_optional(h, e.reddit_distraction_json);
  write_optional(h, e.instagram_distraction_json);
  write_optional(h, e.youtube_channel_rules_json);
  return h.finish();
}

// Exposed for the known-answer test of the hash itself (the published vectors are for 2-4).
std::uint64_t siphash24_for_test(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  vantrel_runtime::SipHash24 h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

}  // namespace vantrel_core::api
