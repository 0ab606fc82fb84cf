#include "daemon/executor/executor.h"

#include "core/compile.h"
#include "daemon/executor/policy_batch.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor {
namespace {

// A merged-settings document as JSON; a document that does not parse is dropped.
std::optional<Json> parsed(const std::optional<std::string>& document) {
  if (!document) return std::nullopt;
  auto v = vantrel_runtime::parse_strict(*document);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string join_pipe_compound(const std::vector<std::string>& patterns) {
  std::size_t size = patterns.empty() ? 0 : patterns.size() - 1;
  for (const auto& p : patterns) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i != 0) out += '|';
    out += patterns[i];
  }
  return out;
}

void replay_plan(ExecutorCell& cell, bool lock_held, const vantrel_core::compile::CompiledEnforcement& plan,
                 const DnsEntryFilter& keep_parsable) {
  {
    auto batch = policy_batch::IssueBatch::open();
    cell.exclusive([&](Executor& e) {
      e.set_lock_held(lock_held);
      e.clear_blocks();
      e.prepare_google_search_safe_active(plan.safe_search);
      e.replace_url_blocks(join_pipe_compound(plan.own_website_patterns),
                           join_pipe_compound(plan.blocked_websites),
                           join_pipe_compound(plan.website_exceptions));
      if (!plan.blocked_apps.empty()) e.block_app(join_pipe_compound(plan.blocked_apps));
      // The remap map is ordered, so remaps go out in ascending order of their source name.
      for (const auto& [from, to] : plan.dns_remapping) e.map_dns(from, to);
      if (!plan.blocked_dns_domains.empty()) {
        e.block_dns(keep_parsable ? join_pipe_compound(keep_parsable(plan.blocked_dns_domains))
                                  : join_pipe_compound(plan.blocked_dns_domains));
      }
      if (plan.internet_blocked)
        e.block_internet();
      else
        e.unblock_internet();
      for (const auto& path : plan.locked_files) e.lock_file(std::filesystem::path(path));
    });
    // The batch closes here, after the exclusive side was released: its deferred work runs now.
  }
  cell.shared([&](Executor& e) {
    e.set_merged_youtube_suggestions(parsed(plan.youtube_suggestions_json));
    e.set_merged_reddit_distraction(parsed(plan.reddit_distraction_json));
    e.set_merged_instagram_distraction(parsed(plan.instagram_distraction_json));
    e.set_merged_youtube_channels(parsed(plan.youtube_channel_rules_json));
  });
}

void teardown(ExecutorCell& cell) {
  cell.exclusive([](Executor& e) {
    e.teardown_enforcement();
    e.set_merged_youtube_suggestions(std::nullopt);
    e.set_merged_reddit_distraction(std::nullopt);
    e.set_merged_instagram_distraction(std::nullopt);
    e.set_merged_youtube_channels(std::nullopt);
  });
}

}  // namespace vantrel_daemon_executor
