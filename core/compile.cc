#include "core/compile.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "core/block_patterns.h"
#include "core/browser_json.h"
#include "core/enforcement_reach.h"
#include "core/proto_form.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_core::compile {
namespace {

using domain::Profile;
using vantrel_types::logging::Span;
constexpr std::string_view kTarget = "vantrel_core::compile";
using domain::session_end;

bool session_running(const domain::Session& s, std::uint64_t now) {
  if (now >= session_end(s)) return false;
  if (const auto* p = domain::working_pomodoro(s.rhythm)) {
    const std::uint64_t elapsed = now > s.started_at_unix ? now - s.started_at_unix : 0;
    const std::uint64_t cycle = std::uint64_t{p->work_seconds} + p->rest_seconds;
    return elapsed % cycle < p->work_seconds;
  }
  return true;
}

void offer(std::optional<std::int64_t>& best, std::int64_t now, std::int64_t candidate) {
  if (candidate > now && (!best || candidate < *best)) best = candidate;
}

std::int64_t as_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

void add_list_entries(std::vector<std::string_view>& dst, const std::set<std::string>& ids,
                      const BlockListMap& lists, domain::BlockListKind kind) {
  for (const auto& id : ids) {
    auto it = lists.find(id);
    if (it != lists.end() && it->second.kind == kind)
      dst.insert(dst.end(), it->second.entries.begin(), it->second.entries.end());
  }
}

std::vector<std::string> sorted_unique(std::vector<std::string_view>&& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return std::vector<std::string>(v.begin(), v.end());
}

// sorted_unique of `v` together with the members of an already sorted set, without sorting the set
// again: the byte order of string_view is that of the set.
std::vector<std::string> sorted_union(std::vector<std::string_view>&& v,
                                      const std::set<std::string>* sorted) {
  if (sorted == nullptr || sorted->empty()) return sorted_unique(std::move(v));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  std::vector<std::string> out;
  out.reserve(v.size() + sorted->size());
  auto a = v.begin();
  auto b = sorted->begin();
  while (a != v.end() || b != sorted->end()) {
    if (b == sorted->end() || (a != v.end() && *a < std::string_view(*b))) {
      out.emplace_back(*a++);
    } else if (a == v.end() || std::string_view(*b) < *a) {
      out.emplace_back(*b++);
    } else {
      out.emplace_back(*b++);
      ++a;
    }
  }
  return out;
}

std::optional<std::string> compact(const std::optional<browser_json::Json>& v) {
  if (!v) return std::nullopt;
  return vantrel_runtime::dump_json(*v);
}

void mark_decode_errors(Span& span, std::size_t skipped) {
  if (skipped == 0) return;
  span.record({"otel.status_code", "ERROR"});
  span.record({"error.type", "decode"});
}

std::optional<std::int64_t> next_wake(const std::vector<const Profile*>& profiles, const World& world) {
  const clock::WakeClock wc = clock::wake_clock(world.now_ms, world.utc_offset_secs);
  const std::uint64_t now_u = wc.now > 0 ? static_cast<std::uint64_t>(wc.now) : 0;
  std::optional<std::int64_t> best;
  for (const Profile* each : profiles) {
    const Profile& p = *each;
    if (p.session && now_u < session_end(*p.session)) {
      const auto& s = *p.session;
      std::uint64_t candidate = session_end(s);
      if (const auto* pom = domain::working_pomodoro(s.rhythm)) {
        const std::uint64_t elapsed = wc.now > 0 && now_u > s.started_at_unix ? now_u - s.started_at_unix : 0;
        const std::uint64_t cycle = std::uint64_t{pom->work_seconds} + pom->rest_seconds;
        const std::uint64_t base = elapsed - elapsed % cycle;
        const std::uint64_t edge =
            elapsed % cycle < pom->work_seconds
                ? saturating_add(saturating_add(s.started_at_unix, base), pom->work_seconds)
                : saturating_add(saturating_add(s.started_at_unix, base), cycle);
        candidate = std::min(candidate, edge);
      }
      offer(best, wc.now, as_i64(candidate));
    }
    if (p.enabled) {
      if (!world.deactivating_kinds.empty() &&
          expr_deactivates_where_unsensable(p.activation_condition, world.deactivating_kinds)) {
        continue;
      }
      if (p.disabled_until_unix) offer(best, wc.now, as_i64(*p.disabled_until_unix));
      auto lv = world.leaf_values.find(p.id);
      std::uint32_t counter = 0;
      collect_wake_candidates(p.activation_condition, wc,
                              lv == world.leaf_values.end() ? nullptr : &lv->second, world.unsensable_kinds,
                              world.unreadable_kinds, counter, best);
    } else if (p.session && p.disabled_until_unix) {
      if (now_u < session_end(*p.session) && now_u < *p.disabled_until_unix) {
        offer(best, wc.now, as_i64(*p.disabled_until_unix));
      }
    }
  }
  return best;
}

}  // namespace

bool expr_deactivates_where_unsensable(const domain::Expr& expr, const activation::KindSet& kinds) {
  if (!kinds.contains(domain::kind_number(domain::ConditionType::Geofence))) return false;
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, domain::Condition>) {
          const auto* g = std::get_if<domain::GeofenceCondition>(&n.config);
          return g != nullptr && g->where_unsensable == domain::WhereUnsensable::DeactivateProfile;
        } else if constexpr (std::is_same_v<T, domain::NotExpression>) {
          return expr_deactivates_where_unsensable(*n.expression, kinds);
        } else {
          return std::any_of(n.expressions.begin(), n.expressions.end(), [&](const domain::Expr& c) {
            return expr_deactivates_where_unsensable(c, kinds);
          });
        }
      },
      expr.kind);
}

void collect_wake_candidates(const domain::Expr& expr, const clock::WakeClock& wc,
                             const activation::LeafValues* leaf_values,
                             const activation::KindSet& unsensable_kinds,
                             const activation::KindSet& unreadable_kinds, std::uint32_t& counter,
                             std::optional<std::int64_t>& best) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, domain::Condition>) {
          const std::uint32_t index = counter++;
          if (activation::leaf_declaration(n, leaf_values, index, &unsensable_kinds, &unreadable_kinds) ==
              activation::LeafState::Unsensable) {
            return;
          }
          std::visit(
              [&](const auto& cfg) {
                using C = std::decay_t<decltype(cfg)>;
                if constexpr (std::is_same_v<C, domain::TimeWindowCondition>) {
                  if (auto e = clock::next_time_window_edge_utc(wc, cfg.start_time, cfg.end_time))
                    offer(best, wc.now, *e);
                } else if constexpr (std::is_same_v<C, domain::GeofenceCondition>) {
                  if (leaf_values == nullptr) return;
                  auto it = leaf_values->find(index);
                  if (it == leaf_values->end() || it->second.valid_for_ms == UINT64_MAX) return;
                  const std::uint64_t stale =
                      saturating_add(it->second.observed_at_ms, it->second.valid_for_ms) / 1000 + 1;
                  offer(best, wc.now, as_i64(stale));
                } else if constexpr (std::is_same_v<C, domain::OnNetworkCondition>) {
                  // network changes arrive as new leaf values, not at a known time
                } else {
                  offer(best, wc.now, wc.day_start + 86400);
                }
              },
              n.config);
        } else if constexpr (std::is_same_v<T, domain::NotExpression>) {
          collect_wake_candidates(*n.expression, wc, leaf_values, unsensable_kinds, unreadable_kinds, counter,
                                  best);
        } else {
          for (const auto& c : n.expressions) {
            collect_wake_candidates(c, wc, leaf_values, unsensable_kinds, unreadable_kinds, counter, best);
          }
        }
      },
      expr.kind);
}

bool profile_is_active(const Profile& p, const World& world, const clock::LocalDateTime& local) {
  const std::uint64_t now = world.now_ms > 0 ? static_cast<std::uint64_t>(world.now_ms / 1000) : 0;
  const bool paused = p.disabled_until_unix && now < *p.disabled_until_unix;
  if (p.session && session_running(*p.session, now)) return p.enabled || !paused;
  if (!world.deactivating_kinds.empty() &&
      expr_deactivates_where_unsensable(p.activation_condition, world.deactivating_kinds)) {
    return false;
  }
  if (!p.enabled || paused) return false;
  activation::LeafContext ctx;
  if (auto it = world.leaf_values.find(p.id); it != world.leaf_values.end()) ctx.leaf_values = &it->second;
  ctx.unsensable_kinds = &world.unsensable_kinds;
  ctx.unreadable_kinds = &world.unreadable_kinds;
  ctx.now_ms = world.now_ms;
  if (auto it = world.usage.find(p.id); it != world.usage.end()) {
    ctx.limited_seconds = it->second.limited_seconds;
    ctx.productive_seconds = it->second.productive_seconds;
  }
  ctx.local = local;
  return activation::evaluate_activation(p.activation_condition, ctx);
}

DecodedLists decode_block_lists_counting(const std::vector<std::string>& encoded) {
  DecodedLists out;
  out.lists.reserve(encoded.size());
  for (const auto& bytes : encoded) {
    auto list = decode::block_list_from_bytes(bytes);
    if (!list) {
      ++out.skipped;
      continue;
    }
    out.lists.try_emplace(list->id, std::move(*list));
  }
  return out;
}

std::shared_ptr<const ListDerivations> derive_from_lists(const BlockListMap& lists, TargetPlatform platform) {
  auto out = std::make_shared<ListDerivations>();
  out->platform = platform;
  out->adult_hosts = adult_content::hosts_for(platform, lists);
  return out;
}

CompiledEnforcement merge_profiles(const std::vector<Profile>& profiles, const BlockListMap& lists,
                                   const catalog::Catalog& catalog, TargetPlatform platform,
                                   const ListDerivations* derived) {
  // Entries are gathered as views into the profiles and lists (which outlive this call) and sorted
  // once at the end; a list named by several profiles is added once, since the result is a set.
  std::vector<std::string_view> websites, own, exceptions, apps, dns, files, android;
  // Texts made here (service domains and apps); a deque keeps their addresses.
  std::deque<std::set<std::string>> owned_sets;
  // The adult-content hosts are sorted sets already: they join the sorted result at the end.
  std::optional<adult_content::AdultContentHosts> own_adult;
  const adult_content::AdultContentHosts* adult_hosts = nullptr;
  std::set<std::string> website_lists, dns_lists, app_lists;
  bool adult = false;
  CompiledEnforcement out;
  for (const Profile& p : profiles) {
    const domain::Rules& r = p.rules;
    if (r.block_adult_content && !adult) {
      if (derived != nullptr && derived->platform == platform) {
        adult_hosts = &derived->adult_hosts;
      } else {
        own_adult = adult_content::hosts_for(platform, lists);
        adult_hosts = &*own_adult;
      }
      adult = true;
    }
    own.insert(own.end(), r.blocked_websites.begin(), r.blocked_websites.end());
    websites.insert(websites.end(), r.blocked_websites.begin(), r.blocked_websites.end());
    website_lists.insert(r.website_block_list_ids.begin(), r.website_block_list_ids.end());
    exceptions.insert(exceptions.end(), r.blocked_websites_exceptions.begin(),
                      r.blocked_websites_exceptions.end());
    if (!r.blocked_services.empty() || !r.service_block_list_ids.empty() || !r.blocked_apps.empty() ||
        !r.app_block_list_ids.empty()) {
      owned_sets.push_back(catalog::resolve_blocked_service_domains(r, lists, catalog));
      for (const auto& d : owned_sets.back()) {
        websites.push_back(d);
        dns.push_back(d);
      }
    }
    dns.insert(dns.end(), r.dns_blocked_domains.begin(), r.dns_blocked_domains.end());
    dns_lists.insert(r.dns_block_list_ids.begin(), r.dns_block_list_ids.end());
    apps.insert(apps.end(), r.blocked_apps.begin(), r.blocked_apps.end());
    app_lists.insert(r.app_block_list_ids.begin(), r.app_block_list_ids.end());
    if (!r.blocked_services.empty() || !r.service_block_list_ids.empty()) {
      owned_sets.push_back(catalog::resolve_blocked_service_app_patterns(r, lists, catalog, platform));
      apps.insert(apps.end(), owned_sets.back().begin(), owned_sets.back().end());
    }
    out.internet_blocked |= r.internet_blocked;
    out.safe_search |= r.search_engine_url_safe;
    files.insert(files.end(), r.locked_files.begin(), r.locked_files.end());
    for (const auto& [k, v] : r.dns_remapping) out.dns_remapping[k] = v;
  }
  add_list_entries(websites, website_lists, lists, domain::BlockListKind::Websites);
  add_list_entries(dns, dns_lists, lists, domain::BlockListKind::Dns);
  add_list_entries(apps, app_lists, lists, domain::BlockListKind::Apps);
  out.block_adult_content = adult;
  out.safe_search |= adult;
  out.blocked_websites =
      sorted_union(std::move(websites), adult_hosts ? &adult_hosts->website_hosts : nullptr);
  out.own_website_patterns = sorted_unique(std::move(own));
  out.website_exceptions = sorted_unique(std::move(exceptions));
  out.blocked_apps = sorted_unique(std::move(apps));
  out.blocked_dns_domains = sorted_union(std::move(dns), adult_hosts ? &adult_hosts->dns_hosts : nullptr);
  out.locked_files = sorted_unique(std::move(files));
  out.android_filter_hosts =
      sorted_union(std::move(android), adult_hosts ? &adult_hosts->android_hosts : nullptr);
  out.youtube_suggestions_json = compact(browser_json::merge_youtube_suggestions(profiles));
  out.reddit_distraction_json = compact(browser_json::with_adult_content_filters(
      browser_json::merge_reddit_distraction(profiles), out.block_adult_content));
  out.instagram_distraction_json = compact(browser_json::merge_instagram_distraction(profiles));
  out.youtube_channel_rules_json = compact(browser_json::merge_youtube_channel_rules(profiles));
  return out;
}

CompiledEnforcement compile_rules_indexed(const std::vector<Profile>& profiles, const BlockListMap& lists,
                                          const catalog::Catalog& catalog, TargetPlatform platform) {
  return merge_profiles(profiles, lists, catalog, platform);
}

CompiledEnforcement compile_rules(const std::vector<Profile>& profiles,
                                  const std::vector<std::string>& encoded, const catalog::Catalog& catalog,
                                  TargetPlatform platform) {
  const DecodedLists decoded = decode_block_lists_counting(encoded);
  return compile_rules_indexed(profiles, decoded.lists, catalog, platform);
}

Changed update(World world) {
  return update_under_cleanup(std::move(world), {});
}

Changed update_under_cleanup(World world, const std::vector<cleanup_blocks::CleanupRequest>& requests) {
  Changed out;
  const clock::LocalDateTime local = clock::local_datetime(world.now_ms, world.utc_offset_secs);

  // The profiles decided on: decoded here, or those the caller kept decoded.
  std::vector<Profile> decoded_here;
  std::vector<const Profile*> profiles;
  {
    Span span(
        kTarget, "core.decide.decode",
        {{"profiles", world.retained_profiles ? world.retained_profiles->size() : world.profiles.size()}});
    std::size_t skipped = 0;
    if (world.retained_profiles) {
      profiles.reserve(world.retained_profiles->size());
      for (const auto& p : *world.retained_profiles) {
        if (p) {
          profiles.push_back(p.get());
        } else {
          ++skipped;
        }
      }
    } else {
      decoded_here.reserve(world.profiles.size());
      for (const auto& bytes : world.profiles) {
        auto p = decode::profile_from_bytes(bytes);
        if (p) {
          decoded_here.push_back(std::move(*p));
        } else {
          ++skipped;
        }
      }
      profiles.reserve(decoded_here.size());
      for (const Profile& p : decoded_here) profiles.push_back(&p);
    }
    span.record({"skipped", skipped});
    mark_decode_errors(span, skipped);
  }

  std::vector<Profile> active;
  {
    Span span(kTarget, "core.decide.activation", {{"candidates", profiles.size()}});
    for (const Profile* p : profiles) {
      if (profile_is_active(*p, world, local)) {
        active.push_back(*p);
        out.active_profile_ids.push_back(p->id);
      }
    }
    span.record({"active", active.size()});
  }

  std::shared_ptr<const BlockListMap> lists;
  {
    Span span(kTarget, "core.decide.lists");
    if (active.empty()) {
      lists = std::make_shared<const BlockListMap>();
      span.record({"source", "unneeded"});
    } else if (world.retained_lists) {
      lists = world.retained_lists;
      span.record({"source", "retained"});
    } else {
      DecodedLists decoded = decode_block_lists_counting(world.block_lists);
      span.record({"source", "decoded"});
      span.record({"skipped", decoded.skipped});
      mark_decode_errors(span, decoded.skipped);
      lists = std::make_shared<const BlockListMap>(std::move(decoded.lists));
    }
    span.record({"lists", lists->size()});
  }

  {
    Span span(kTarget, "core.decide.merge", {{"profiles", active.size()}});
    // Derivations kept beside retained lists apply only to those lists.
    const ListDerivations* derived =
        lists == world.retained_lists ? world.retained_derivations.get() : nullptr;
    if (is_desktop(world.platform)) {
      out.enforcement = merge_profiles(active, *lists, world.catalog, world.platform, derived);
    } else {
      auto carrier = cleanup_blocks::cleanup_block_carrier(active, world.catalog, requests);
      if (carrier) active.push_back(std::move(*carrier));
      out.enforcement = merge_profiles(active, *lists, world.catalog, world.platform, derived);
    }
    span.record({"websites", out.enforcement.blocked_websites.size()});
    span.record({"apps", out.enforcement.blocked_apps.size()});
    span.record({"dns", out.enforcement.blocked_dns_domains.size()});
  }

  {
    Span span(kTarget, "core.decide.next_wake", {{"candidates", profiles.size()}});
    out.next_wake_unix = next_wake(profiles, world);
    if (out.next_wake_unix) {
      const std::int64_t now = clock::wake_clock(world.now_ms, world.utc_offset_secs).now;
      span.record({"in_secs", *out.next_wake_unix - now});
    }
  }
  return out;
}

}  // namespace vantrel_core::compile
