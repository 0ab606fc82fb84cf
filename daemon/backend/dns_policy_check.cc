// The edit-time refusal of a DNS policy that would not fit what the root helper takes.
#include <memory>
#include <set>
#include <unordered_set>

#include "core/compile.h"
#include "daemon/backend/activity/app_catalog.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/enforcement_plan.h"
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

// The stored lists as a proposed change would leave them: `changed` in place of the stored list under
// its id, read where it lies (neither is copied).
// `edit`, when given, stands in place of the stored list of its id as `changed` does.
struct ListsWith {
  const std::map<std::string, BlockList>& stored;
  const BlockList* changed = nullptr;
  const BlockListEdit* edit = nullptr;

  const BlockList* find(const std::string& id) const {
    if (changed != nullptr && id == changed->id) return changed;
    auto it = stored.find(id);
    return it == stored.end() ? nullptr : &it->second;
  }
  bool edits(const std::string& id) const { return edit != nullptr && id == edit->id; }
};

// A bound that costs no merging: every profile's own names and remaps, every referenced DNS list once,
// and, when any profile blocks services, every name of the catalog once. At least the exact size.
std::uint64_t quick_bound(const Rows& profiles, const ListsWith& lists,
                          const vantrel_core::catalog::Catalog& catalog) {
  std::uint64_t n = 0;
  bool services = false;
  for (const auto& p : profiles) {
    for (const auto& e : p->rules.dns_blocked_domains) n += size::entry_bytes(e);
    for (const auto& [name, target] : p->rules.dns_remapping) n += size::remap_bytes(name, target);
    services = services || !p->rules.blocked_services.empty() || !p->rules.service_block_list_ids.empty();
  }
  for (const auto& id : referenced_ids(profiles)) {
    if (lists.edits(id)) {
      if (lists.edit->kind == BlockListKind::Dns)
        for (std::string_view e : lists.edit->entries) n += size::entry_bytes(e);
      continue;
    }
    const BlockList* list = lists.find(id);
    if (list == nullptr || list->kind != BlockListKind::Dns) continue;
    for (const auto& e : list->entries) n += size::entry_bytes(e);
  }
  if (services)
    for (const auto& [id, service] : catalog.services)
      for (const auto& d : service.domains) n += size::entry_bytes(d);
  return n;
}

// The exact size: the profiles merged, names shared by several lists counted once.
std::uint64_t merged_bytes(const std::vector<Profile>& profiles, const ListsWith& lists,
                           const vantrel_core::catalog::Catalog& catalog) {
  vantrel_core::domain::BlockListMap referenced;
  for (const auto& id : referenced_block_list_ids(profiles)) {
    if (lists.edits(id)) {
      const BlockListEdit& e = *lists.edit;
      referenced.emplace(id, BlockList{e.id, e.name, e.kind, vantrel_core::domain::EntryList(e.entries)});
    } else if (const BlockList* list = lists.find(id)) {
      referenced.emplace(id, *list);
    }
  }
  auto merged = vantrel_core::compile::merge_profiles(profiles, referenced, catalog,
                                                      vantrel_core::TargetPlatform::Linux);
  return size::policy_bytes(merged.blocked_dns_domains, merged.dns_remapping);
}

// The bound when it fits (the common case, and no profile is copied), else the exact size.
std::uint64_t policy_bytes_of(const Rows& rows, const ListsWith& lists,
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
  const ListsWith stored{lists};
  const std::uint64_t bound = quick_bound(rows, stored, catalog);
  if (bound <= size::kMaxPolicyBytes) return bound;
  return merged_bytes(profiles, stored, catalog);
}

std::string dns_policy_refusal_text(std::uint64_t bytes) {
  return "The DNS policy of your profiles would take " + std::to_string(bytes) + " bytes, more than the " +
         std::to_string(size::kMaxPolicyBytes) +
         " bytes (60 MiB) the DNS proxy takes. Remove names, block lists or blocked services.";
}

namespace {

// The refusal for the policy of every stored profile (`profile` in place of the stored one of its
// id) over the stored lists (`list` or `edit` in place of the stored one of its id).
std::optional<Status> policy_refusal(const ProfilesHandle& profiles, const BlockListsHandle& lists,
                                     const Profile* profile, const BlockList* list, const BlockListEdit* edit,
                                     const vantrel_core::catalog::Catalog& catalog) {
  // The stored rows are shared, not copied: the check costs a walk of the catalog, not a copy of it.
  Rows rows;
  std::uint64_t bytes = 0;
  {
    std::shared_lock lists_lock(lists.mutex);
    {
      std::shared_lock profiles_lock(profiles.mutex);
      rows.reserve(profiles.entries.size() + 1);
      for (const auto& [id, entry] : profiles.entries)
        if (!profile || id != profile->id) rows.push_back(entry.shared());
    }
    if (profile) rows.push_back(std::shared_ptr<const Profile>(profile, [](const Profile*) {}));
    bytes = policy_bytes_of(rows, ListsWith{lists.lists(), list, edit}, catalog);
  }
  if (bytes <= vantrel_daemon_executor::dns_policy_size::kMaxPolicyBytes) return std::nullopt;
  return Status(dns_policy_refusal_text(bytes), vantrel_runtime::ErrorCode::InvalidArgument);
}

}  // namespace

std::optional<Status> Backend::dns_policy_refusal(const Profile* profile, const BlockList* list) const {
  const auto& catalog =
      deps_.catalog ? *deps_.catalog : vantrel_daemon_backend::app_catalog::global_catalog();
  return policy_refusal(*profiles_, *block_lists_, profile, list, nullptr, catalog);
}

std::optional<Status> Backend::dns_policy_refusal(const BlockListEdit& edit) const {
  const auto& catalog =
      deps_.catalog ? *deps_.catalog : vantrel_daemon_backend::app_catalog::global_catalog();
  return policy_refusal(*profiles_, *block_lists_, nullptr, nullptr, &edit, catalog);
}

}  // namespace vantrel_daemon_backend
