#include "safari_extension/rules_cache.h"

#include <algorithm>

#include "shared/daemon_shared/private_file.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::rules_cache {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::rules_cache";
constexpr std::size_t kMaxFileBytes = 256u * 1024 * 1024;
constexpr const char* kEpochKey = "vantrelDaemonRulesEpoch";
constexpr const char* kPayloadKey = "vantrelDaemonRulesPayload";
constexpr const char* kMetaKey = "vantrelDaemonRulesMeta";
constexpr const char* kListKeys[] = {"urlLiterals",          "priorityDomainLiterals",
                                     "regexFragments",       "exceptionDomainLiterals",
                                     "exceptionUrlLiterals", "exceptionRegexFragments"};
using json = nlohmann::json;

// The frame's "epoch" when it is a number, else `fallback`.
std::uint64_t extract_epoch(const json& frame, std::uint64_t fallback) {
  auto it = frame.find("epoch");
  if (it == frame.end() || !it->is_number()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return static_cast<std::uint64_t>(it->get<double>());
}

std::int64_t int_of(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool is_string_array(const json& v) {
  return v.is_array() && std::ranges::all_of(v, [](const json& e) { return e.is_string(); });
}

json list_of(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && is_string_array(*it) ? *it : json::array();
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The length of the line break at `i` (line feed, carriage return with or without a line feed,
// vertical tab, form feed, U+0085, U+2028, U+2029 in UTF-8), 0 when there is none.
std::size_t line_break_at(std::string_view t, std::size_t i) {
  const char c = t[i];
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (t.substr(i, 2) == "\xC2\x85") return 2;
  if (t.substr(i, 3) == "\xE2\x80\xA8" || t.substr(i, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}
}  // namespace

RulesCache::RulesCache(std::filesystem::path settings) : settings_(std::move(settings)) {
  load();
}

std::filesystem::path RulesCache::domains_file() const {
  if (settings_.empty()) return {};
  return settings_.parent_path() / "VantrelSafariExtensionExtension" / "vantrel-blocked-domains.txt";
}

void RulesCache::load() {
  if (settings_.empty()) return;
  json stored = json::object();
  auto read = vantrel_daemon_shared::private_file::read(settings_, kMaxFileBytes);
  if (auto* text = std::get_if<std::string>(&read)) {
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_object()) {
      stored = std::move(doc);
    } else {
      VLOG_WARN(kTarget, "ignoring an unreadable settings file", {"bytes", text->size()});
    }
  }
  std::lock_guard lock(mutex_);
  cached_epoch_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, int_of(stored, kEpochKey)));
  auto payload = stored.find(kPayloadKey);
  if (payload != stored.end() && payload->is_object()) {
    cached_rules_ = *payload;
    auto in_file = payload->find("domainsInFile");
    if (in_file != payload->end() && in_file->is_boolean() && in_file->get<bool>()) {
      load_domains_from_file_locked();
      matcher_.merge_priority_and_url_literals(*payload);
    } else {
      matcher_.rebuild(*payload);
    }
  } else if (load_domains_from_file_locked()) {
    cached_rules_ = json{{"domainsInFile", true}};
  }
}

bool RulesCache::load_domains_from_file_locked() {
  const auto file = domains_file();
  if (file.empty()) return false;
  auto read = vantrel_daemon_shared::private_file::read(file, kMaxFileBytes);
  if (std::holds_alternative<vantrel_daemon_shared::private_file::Absent>(read)) return false;
  if (auto* refused = std::get_if<vantrel_daemon_shared::private_file::Refused>(&read)) {
    VLOG_ERROR(kTarget, "failed to load domains cache: " + refused->reason);
    return false;
  }
  const std::string_view text = std::get<std::string>(read);
  url_matcher::NameSet domains;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size();) {
    const std::size_t brk = i < text.size() ? line_break_at(text, i) : 1;
    if (brk == 0) {
      ++i;
      continue;
    }
    if (auto name = trim(text.substr(start, i - start)); !name.empty()) domains.insert(name);
    i += brk;
    start = i;
  }
  const std::size_t count = domains.size();
  matcher_.set_blocked_domains(std::move(domains));
  VLOG_INFO(kTarget, "loaded " + std::to_string(count) + " domains from cache file");
  return count > 0;
}

RulesCache::Write RulesCache::finalize_rules_locked(std::uint64_t epoch, json rules) {
  cached_rules_ = std::move(rules);
  cached_epoch_ = epoch;
  matcher_.rebuild(*cached_rules_);
  Write write;
  if (ready_locked()) {
    write = persist_write_locked();
  } else {
    cached_rules_.reset();
    write = clear_write_locked();
  }
  VLOG_INFO(kTarget, "cached rules epoch=" + std::to_string(epoch) +
                         " domains=" + std::to_string(matcher_.blocked_domains().size()));
  return write;
}

std::optional<std::string> RulesCache::slim_rules_frame_locked(std::uint64_t epoch, const json& rules) const {
  json payload = rules;
  if (matcher_.blocked_domains().size() > kLargeList) {
    payload["domainLiterals"] = json::array();
    payload["domainsInFile"] = true;
  }
  return dump(json{{"msgType", "rules"}, {"epoch", epoch}, {"rules", std::move(payload)}});
}

RulesCache::Write RulesCache::persist_write_locked() {
  Write write{.sequence = ++next_sequence_, .epoch = cached_epoch_};
  if (!cached_rules_) return write;  // nothing to store: the write is skipped
  const auto& domains = matcher_.blocked_domains();
  write.needs_file = domains.size() > kLargeList;
  json payload = *cached_rules_;
  if (write.needs_file) {
    write.domains.reserve(domains.size());
    for (std::string_view d : domains) write.domains.emplace_back(d);
    payload["domainLiterals"] = json::array();
    payload["domainsInFile"] = true;
  }
  write.payload = std::move(payload);
  return write;
}

RulesCache::Write RulesCache::clear_write_locked() {
  return Write{.sequence = ++next_sequence_, .epoch = cached_epoch_};
}

// Called after the cache's lock is released, with values captured under it, by the thread that made
// the change (the bridge client's frame thread; a clear also from a request thread). Writes are
// serialised, and one older than the last written is stale and skipped, so storage follows memory
// in the order of the changes. They are done before the derived frame reaches the scripts, so the
// handler process may be ended at any time after that and restart with those rules.
void RulesCache::persist(const Write& write) {
  if (settings_.empty() || write.sequence == 0) return;
  std::lock_guard lock(persist_mutex_);
  if (write.sequence <= persisted_sequence_) return;
  persisted_sequence_ = write.sequence;
  write_out(write);
}

void RulesCache::write_out(const Write& write) {
  json stored = {{kEpochKey, static_cast<std::int64_t>(write.epoch)}};
  const auto file = domains_file();
  std::error_code ec;
  if (write.payload) {
    stored[kPayloadKey] = *write.payload;
    if (write.needs_file) {
      stored[kMetaKey] = static_cast<std::int64_t>(write.domains.size());
      std::vector<std::string> sorted = write.domains;
      std::ranges::sort(sorted);
      std::string text;
      for (const auto& d : sorted) {
        if (!text.empty()) text += '\n';
        text += d;
      }
      std::filesystem::create_directories(file.parent_path(), ec);
      auto temp = file;
      temp += ".tmp";
      if (auto written = vantrel_daemon_shared::private_file::replace(file, temp, text); !written) {
        VLOG_ERROR(kTarget, "failed to persist domains cache: " + written.error().message);
      } else {
        VLOG_INFO(kTarget, "persisted " + std::to_string(sorted.size()) + " domains to cache file");
      }
    }
  } else {
    std::filesystem::remove(file, ec);  // a missing file is fine
    VLOG_INFO(kTarget, "cleared persisted rules cache");
  }
  std::filesystem::create_directories(settings_.parent_path(), ec);
  auto temp = settings_;
  temp += ".tmp";
  if (auto written = vantrel_daemon_shared::private_file::replace(settings_, temp, dump(stored)); !written)
    VLOG_WARN(kTarget, "could not save the rules", {"error", written.error().message});
}

std::optional<std::string> RulesCache::ingest_frame(std::string_view text) {
  json frame = json::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;
  auto type_it = frame.find("msgType");
  const std::string type = type_it != frame.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  auto rules_it = frame.find("rules");
  const bool has_rules = rules_it != frame.end() && rules_it->is_object();
  std::optional<std::string> derived;
  Write write;
  if (type == "rulesChunkStart") {
    ChunkAssembly a;
    a.epoch = extract_epoch(frame, cached_epoch() + 1);
    a.total_domains = int_of(frame, "totalDomains");
    a.chunk_count = int_of(frame, "chunkCount");
    for (const char* k : kListKeys) a.lists[k] = list_of(frame, k);
    if (a.total_domains > 0) a.domain_literals.reserve(static_cast<std::size_t>(a.total_domains));
    const auto epoch = a.epoch;
    const auto total = a.total_domains;
    const auto chunks = a.chunk_count;
    {
      std::lock_guard lock(mutex_);
      assembly_ = std::move(a);
    }
    VLOG_INFO(kTarget, "rules chunk stream start epoch=" + std::to_string(epoch) +
                           " total=" + std::to_string(total) + " chunks=" + std::to_string(chunks));
    return std::nullopt;
  }
  if (type == "rulesChunk") {
    const auto epoch = extract_epoch(frame, 0);
    std::lock_guard lock(mutex_);
    if (!assembly_ || assembly_->epoch != epoch) return std::nullopt;
    auto d = frame.find("domainLiterals");
    if (d != frame.end() && is_string_array(*d))
      for (const auto& name : *d) assembly_->domain_literals.push_back(name.get<std::string>());
    ++assembly_->received_chunks;
    return std::nullopt;
  }
  if (type == "rulesChunkEnd") {
    const auto epoch = extract_epoch(frame, 0);
    {
      std::lock_guard lock(mutex_);
      if (!assembly_ || assembly_->epoch != epoch) return std::nullopt;
      json rules = std::move(assembly_->lists);
      rules["domainLiterals"] = std::move(assembly_->domain_literals);
      assembly_.reset();
      write = finalize_rules_locked(epoch, rules);
      derived = slim_rules_frame_locked(epoch, rules);
    }
    persist(write);
    return derived;
  }
  // "rules", "syncAck" and any other frame that carries a rules object: a full delivery.
  if (!has_rules) return std::nullopt;
  const bool full = type == "rules" || type == "syncAck";
  {
    std::lock_guard lock(mutex_);
    const auto epoch = extract_epoch(frame, cached_epoch_ + 1);
    if (full) assembly_.reset();  // a fallback delivery leaves an assembly in progress alone
    write = finalize_rules_locked(epoch, *rules_it);
    derived = slim_rules_frame_locked(epoch, *rules_it);
  }
  persist(write);
  return derived;
}

Check RulesCache::check_url(std::string_view url) const {
  std::lock_guard lock(mutex_);
  const bool ready = ready_locked();
  return {ready && matcher_.matches(url), ready, cached_epoch_};
}

json RulesCache::rules_snapshot(bool connected) const {
  std::lock_guard lock(mutex_);
  const auto count = static_cast<std::int64_t>(matcher_.blocked_domains().size());
  json reply = {{"ok", true},
                {"epoch", cached_epoch_},
                {"connected", connected},
                {"domainCount", count},
                {"ready", ready_locked()}};
  if (matcher_.blocked_domains().size() > kLargeList) {
    if (cached_rules_) reply["hasRules"] = true;
  } else if (cached_rules_) {
    reply["rules"] = *cached_rules_;
  }
  return reply;
}

std::uint64_t RulesCache::cached_epoch() const {
  std::lock_guard lock(mutex_);
  return cached_epoch_;
}

void RulesCache::clear_all() {
  Write write;
  {
    std::lock_guard lock(mutex_);
    cached_rules_.reset();
    cached_epoch_ = 0;
    assembly_.reset();
    matcher_ = {};
    write = clear_write_locked();
  }
  persist(write);
  VLOG_INFO(kTarget, "cleared in-memory rules cache (daemon flush)");
}

}  // namespace vantrel_safari_extension::rules_cache
