// The edit-time refusal of a DNS policy that would not fit what the root helper takes.
#include <memory>
#include <set>
#include <unordered_set>

#include "core/compile.h"
#include "daemon/backend/app_catalog.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/profile_executor.h"
#include "daemon/executor/dns_policy_size.h"

namespace vantrel_daemon_backend {
namespace {

namespace size = vantrel_daemon_executor::dns_policy_size;
using vantrel_core::domain::BlockListKind;

using Rows = std::vector<std::shared_ptr<const Profile>>;

std::set<std::string> referenced_ids(const Rows& profiles) {
  std::set<std::string> out;
  for (const auto& p : profiles) {
    const auto& r = p->rules;
    for (const auto* ids : {&r.website_block_list_ids, &r.app_block_list_ids, &r.dns_block_list_ids,
                            &r.productive_website_block_list_ids, &r.service_block_list_ids})
      out.insert(ids->begin(), ids->end());
    if (r.block_adult_content) out.insert(std::begin(kAdultContentListIds), std::end(kAdultContentListIds));
  }
  return out;
}

// A bound that costs no merging: every profile's own names and remaps, every referenced DNS list once,
// and, when any profile blocks services, every name of the catalog once. At least the exact size.
std::uint64_t quick_bound(const Rows& profiles, const std::map<std::string, BlockList>& lists,
                          const vantrel_core::catalog::Catalog& catalog) {
  std::uint64_t n = 0;
  bool services = false;
  for (const auto& p : profiles) {
    for (const auto& e : p->rules.dns_blocked_domains) n += size::entry_bytes(e);
    for (const auto& [name, target] : p->rules.dns_remapping) n += size::remap_bytes(name, target);
    services = services || !p->rules.blocked_services.empty() || !p->rules.service_block_list_ids.empty();
  }
  for (const auto& id : referenced_ids(profiles)) {
    auto it = lists.find(id);
    if (it == lists.end() || it->second.kind != BlockListKind::Dns) continue;
    for (const auto& e : it->second.entries) n += size::entry_bytes(e);
  }
  if (services)
    for (const auto& [id, service] : catalog.services)
      for (const auto& d : service.domains) n += size::entry_bytes(d);
  return n;
}

// The exact size: the profiles merged, names shared by several lists counted once.
std::uint64_t merged_bytes(const std::vector<Profile>& profiles,
                           const std::map<std::string, BlockList>& lists,
                           const vantrel_core::catalog::Catalog& catalog) {
  vantrel_core::domain::BlockListMap referenced;
  for (const auto& id : referenced_block_list_ids(profiles))
    if (auto it = lists.find(id); it != lists.end()) referenced.emplace(id, it->second);
  auto merged = vantrel_core::compile::merge_profiles(profiles, referenced, catalog,
                                                      vantrel_core::TargetPlatform::Linux);
  return size::policy_bytes(merged.blocked_dns_domains, merged.dns_remapping);
}

// The bound when it fits (the common case, and no profile is copied), else the exact size.
std::uint64_t policy_bytes_of(const Rows& rows, const std::map<std::string, BlockList>& lists,
                              const vantrel_core::catalog::Catalog& catalog) {
  const std::uint64_t bound = quick_bound(rows, lists, catalog);
  if (bound <= size::kMaxPolicyBytes) return bound;
  std::vector<Profile> profiles;
  profiles.reserve(rows.size());
  for (const auto& r : rows) profiles.push_back(*r);
  return merged_bytes(profiles, lists, catalog);
}

}  // namespace

std::uint64_t all_active_dns_policy_bytes(const std::vector<Profile>& profiles,
                                          const std::map<std::string, BlockList>& lists,
                                          const vantrel_core::catalog::Catalog& catalog) {
  Rows rows;
  rows.reserve(profiles.size());
  for (const auto& p : profiles) rows.push_back(std::shared_ptr<const Profile>(&p, [](const Profile*) {}));
  const std::uint64_t bound = quick_bound(rows, lists, catalog);
  if (bound <= size::kMaxPolicyBytes) return bound;
  return merged_bytes(profiles, lists, catalog);
}

std::string dns_policy_refusal_text(std::uint64_t bytes) {
  return "The DNS policy of your profiles would take " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(size::kMaxPolicyBytes) +
         " bytes (60 MiB) the DNS proxy takes. Remove names, block lists or blocked services.";
}

std::optional<Status> Backend::dns_policy_refusal(const Profile* profile, const BlockList* list) const {
  const auto& catalog =
      deps_.catalog ? *deps_.catalog : vantrel_daemon_backend::app_catalog::global_catalog();
  // The stored rows are shared, not copied: the check costs a walk of the catalog, not a copy of it.
  Rows rows;
  std::uint64_t bytes = 0;
  {
    std::shared_lock lists_lock(block_lists_->mutex);
    {
      std::shared_lock profiles_lock(profiles_->mutex);
      rows.reserve(profiles_->entries.size() + 1);
      for (const auto& [id, entry] : profiles_->entries)
        if (!profile || id != profile->id) rows.push_back(entry.shared());
    }
    if (profile) rows.push_back(std::shared_ptr<const Profile>(profile, [](const Profile*) {}));
    const auto& stored = block_lists_->lists();
    if (list) {
      // Only the changed list is copied; the others are read in place.
      std::map<std::string, BlockList> with_list;
      for (const auto& id : referenced_ids(rows))
        if (auto it = stored.find(id); it != stored.end() && id != list->id)
          with_list.emplace(id, it->second);
      with_list[list->id] = *list;
      bytes = policy_bytes_of(rows, with_list, catalog);
    } else {
      bytes = policy_bytes_of(rows, stored, catalog);
    }
  }
  if (bytes <= vantrel_daemon_executor::dns_policy_size::kMaxPolicyBytes) return std::nullopt;
  return Status(dns_policy_refusal_text(bytes), vantrel_runtime::ErrorCode::InvalidArgument);
}

}  // namespace vantrel_daemon_backend
