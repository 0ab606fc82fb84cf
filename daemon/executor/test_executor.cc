#include "daemon/executor/test_executor.h"

#include <string_view>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::test_executor {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_executor::test_executor";

void say(std::string_view message) {
  VLOG_INFO(kTarget, message);
}
void say(std::string_view head, std::string_view tail) {
  if (!::vantrel_types::logging::enabled(::vantrel_types::logging::Level::Info, kTarget)) return;
  std::string line(head);
  line += tail;
  VLOG_INFO(kTarget, line);
}

std::string json_text(const std::optional<Json>& v) {
  return v ? v->dump(-1, ' ', false, Json::error_handler_t::replace) : "none";
}

}  // namespace

std::string describe(const Call& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        using namespace call;
        if constexpr (std::is_same_v<T, BlockUrl>)
          return "BlockUrl(" + v.pattern + ")";
        else if constexpr (std::is_same_v<T, UnblockUrl>)
          return "UnblockUrl(" + v.pattern + ")";
        else if constexpr (std::is_same_v<T, BlockApp>)
          return "BlockApp(" + v.pattern + ")";
        else if constexpr (std::is_same_v<T, UnblockApp>)
          return "UnblockApp(" + v.pattern + ")";
        else if constexpr (std::is_same_v<T, BlockInternet>)
          return "BlockInternet";
        else if constexpr (std::is_same_v<T, UnblockInternet>)
          return "UnblockInternet";
        else if constexpr (std::is_same_v<T, SetDns>)
          return "SetDns(" + v.domain + " -> " + v.address.to_string() + ")";
        else if constexpr (std::is_same_v<T, MapDns>)
          return "MapDns(" + v.from + " -> " + v.to + ")";
        else if constexpr (std::is_same_v<T, ClearBlocks>)
          return "ClearBlocks";
        else if constexpr (std::is_same_v<T, TeardownEnforcement>)
          return "TeardownEnforcement";
        else if constexpr (std::is_same_v<T, ReplaceUrlBlocks>)
          return "ReplaceUrlBlocks(" + v.priority + ", " + v.blocked + ", " + v.exceptions + ")";
        else if constexpr (std::is_same_v<T, PublishBrowserUrlRules>)
          return "PublishBrowserUrlRules";
        else if constexpr (std::is_same_v<T, BlockDns>)
          return "BlockDns(" + v.pattern + ")";
        else if constexpr (std::is_same_v<T, LockFile>)
          return "LockFile(\"" + v.path.string() + "\")";
        else if constexpr (std::is_same_v<T, SetMergedYoutubeSuggestions>)
          return "SetMergedYoutubeSuggestions(" + json_text(v.value) + ")";
        else if constexpr (std::is_same_v<T, SetMergedRedditDistraction>)
          return "SetMergedRedditDistraction(" + json_text(v.value) + ")";
        else if constexpr (std::is_same_v<T, SetMergedInstagramDistraction>)
          return "SetMergedInstagramDistraction(" + json_text(v.value) + ")";
        else if constexpr (std::is_same_v<T, SetMergedYoutubeChannels>)
          return "SetMergedYoutubeChannels(" + json_text(v.value) + ")";
        else if constexpr (std::is_same_v<T, PrepareGoogleSearchSafeActive>)
          return std::string("PrepareGoogleSearchSafeActive(") + (v.active ? "true" : "false") + ")";
        else if constexpr (std::is_same_v<T, SetGoogleSearchSafeActive>)
          return std::string("SetGoogleSearchSafeActive(") + (v.active ? "true" : "false") + ")";
        else if constexpr (std::is_same_v<T, SetBlockEmbeddedContent>)
          return std::string("SetBlockEmbeddedContent(") + (v.active ? "true" : "false") + ")";
        else
          return std::string("SetLockHeld(") + (v.held ? "true" : "false") + ")";
      },
      c);
}

void TestExecutor::record(Call c) {
  std::lock_guard lock(calls_mutex_);
  if (log_.entries.size() >= CallLog::kCapacity) {
    log_.entries.pop_front();
    log_.dropped += 1;
  }
  log_.entries.push_back(std::move(c));
}

CallLog TestExecutor::calls() const {
  std::lock_guard lock(calls_mutex_);
  return log_;
}

std::vector<Call> TestExecutor::call_list() const {
  std::lock_guard lock(calls_mutex_);
  return {log_.entries.begin(), log_.entries.end()};
}

std::vector<std::string> TestExecutor::url_blocks() const {
  std::lock_guard lock(url_mutex_);
  return url_blocks_;
}

void TestExecutor::clear_log() {
  std::lock_guard lock(calls_mutex_);
  log_ = CallLog{};
}

void TestExecutor::block_url(std::string_view pattern) {
  say("TestExecutor block_url: ", pattern);
  record(call::BlockUrl{std::string(pattern)});
  std::lock_guard lock(url_mutex_);
  url_blocks_.emplace_back(pattern);
}

void TestExecutor::unblock_url(std::string_view pattern) {
  say("TestExecutor unblock_url: ", pattern);
  record(call::UnblockUrl{std::string(pattern)});
}

void TestExecutor::block_app(std::string_view pattern) {
  say("TestExecutor block_app: ", pattern);
  record(call::BlockApp{std::string(pattern)});
}

void TestExecutor::unblock_app(std::string_view pattern) {
  say("TestExecutor unblock_app: ", pattern);
  record(call::UnblockApp{std::string(pattern)});
}

void TestExecutor::block_internet() {
  say("TestExecutor block_internet");
  record(call::BlockInternet{});
}

void TestExecutor::unblock_internet() {
  say("TestExecutor unblock_internet");
  record(call::UnblockInternet{});
}

void TestExecutor::set_dns(std::string_view domain, const IpAddress& address) {
  say("TestExecutor set_dns: ", std::string(domain) + " -> " + address.to_string());
  record(call::SetDns{std::string(domain), address});
}

void TestExecutor::map_dns(std::string_view from, std::string_view to) {
  say("TestExecutor map_dns: ", std::string(from) + " -> " + std::string(to));
  record(call::MapDns{std::string(from), std::string(to)});
}

void TestExecutor::clear_blocks() {
  say("TestExecutor clear_blocks");
  record(call::ClearBlocks{});
  std::lock_guard lock(url_mutex_);
  url_blocks_.clear();
}

void TestExecutor::teardown_enforcement() {
  record(call::TeardownEnforcement{});
  clear_blocks();
  unblock_internet();
}

void TestExecutor::replace_url_blocks(std::string_view priority_compound, std::string_view blocked_compound,
                                      std::string_view exception_compound) {
  record(call::ReplaceUrlBlocks{std::string(priority_compound), std::string(blocked_compound),
                                std::string(exception_compound)});
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = blocked_compound.find('|', start);
    const std::string_view piece =
        blocked_compound.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    const std::string_view trimmed = vantrel_runtime::trim_white_space(piece);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::lock_guard lock(url_mutex_);
  url_blocks_ = std::move(pieces);
}

void TestExecutor::publish_browser_url_rules() {
  record(call::PublishBrowserUrlRules{});
}

void TestExecutor::block_dns(std::string_view pattern) {
  say("TestExecutor block_dns: ", pattern);
  record(call::BlockDns{std::string(pattern)});
}

void TestExecutor::lock_file(std::filesystem::path path) {
  say("TestExecutor lock_file: ", "\"" + path.string() + "\"");
  record(call::LockFile{std::move(path)});
}

void TestExecutor::set_merged_youtube_suggestions(std::optional<Json> value) {
  record(call::SetMergedYoutubeSuggestions{std::move(value)});
}
void TestExecutor::set_merged_reddit_distraction(std::optional<Json> value) {
  record(call::SetMergedRedditDistraction{std::move(value)});
}
void TestExecutor::set_merged_instagram_distraction(std::optional<Json> value) {
  record(call::SetMergedInstagramDistraction{std::move(value)});
}
void TestExecutor::set_merged_youtube_channels(std::optional<Json> value) {
  record(call::SetMergedYoutubeChannels{std::move(value)});
}
void TestExecutor::prepare_google_search_safe_active(bool active) {
  record(call::PrepareGoogleSearchSafeActive{active});
}
void TestExecutor::set_google_search_safe_active(bool active) {
  record(call::SetGoogleSearchSafeActive{active});
}
void TestExecutor::set_block_embedded_content(bool active) {
  record(call::SetBlockEmbeddedContent{active});
}
void TestExecutor::set_lock_held(bool held) {
  record(call::SetLockHeld{held});
}

}  // namespace vantrel_daemon_executor::test_executor
