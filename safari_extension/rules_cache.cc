#include "safari_extension/rules_cache.h"

#include "shared/daemon_shared/private_file.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::rules_cache {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::rules_cache";
constexpr std::size_t kMaxFileBytes = 256u * 1024 * 1024;
using json = nlohmann::json;

std::uint64_t uint_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}
}  // namespace

RulesCache::RulesCache(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto read = vantrel_daemon_shared::private_file::read(file_, kMaxFileBytes);
  auto* text = std::get_if<std::string>(&read);
  if (!text) return;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("rules") || !doc["rules"].is_object()) {
    VLOG_WARN(kTarget, "ignoring an unreadable saved rules file", {"bytes", text->size()});
    return;
  }
  std::lock_guard lock(mutex_);
  epoch_ = uint_of(doc, "epoch");
  rules_ = doc["rules"];
  matcher_.rebuild(rules_);
  ready_ = true;
}

void RulesCache::adopt(std::uint64_t epoch, json rules) {
  epoch_ = epoch;
  rules_ = std::move(rules);
  matcher_.rebuild(rules_);
  ready_ = true;
  persist();
}

void RulesCache::persist() const {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  json doc = {{"epoch", epoch_}, {"rules", rules_}};
  auto temp = file_;
  temp += ".tmp";
  auto written = vantrel_daemon_shared::private_file::replace(
      file_, temp, doc.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written) VLOG_WARN(kTarget, "could not save the rules", {"error", written.error().message});
}

std::optional<std::string> RulesCache::ingest_frame(std::string_view text) {
  json frame = json::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;
  std::string type = frame.value("msgType", "");
  std::lock_guard lock(mutex_);
  if ((type == "rules" || type == "syncAck" || (type.empty() && frame.contains("requestId"))) &&
      frame.contains("rules") && frame["rules"].is_object()) {
    adopt(uint_of(frame, "epoch"), frame["rules"]);
    return std::nullopt;
  }
  if (type == "rulesChunkStart") {
    json rules = json::object();
    for (const char* k : {"urlLiterals", "priorityDomainLiterals", "regexFragments",
                          "exceptionDomainLiterals", "exceptionUrlLiterals", "exceptionRegexFragments"}) {
      rules[k] = frame.contains(k) ? frame[k] : json::array();
    }
    rules["domainLiterals"] = json::array();
    pending_ = std::move(rules);
    pending_epoch_ = uint_of(frame, "epoch");
    pending_chunks_ = uint_of(frame, "chunkCount");
    return std::nullopt;
  }
  if (type == "rulesChunk" && pending_ && uint_of(frame, "epoch") == pending_epoch_) {
    if (frame.contains("domainLiterals") && frame["domainLiterals"].is_array()) {
      for (auto& d : frame["domainLiterals"]) (*pending_)["domainLiterals"].push_back(d);
    }
    return std::nullopt;
  }
  if (type == "rulesChunkEnd" && pending_ && uint_of(frame, "epoch") == pending_epoch_) {
    json rules = std::move(*pending_);
    pending_.reset();
    json derived = {{"msgType", "rules"}, {"epoch", pending_epoch_}, {"rules", rules}};
    adopt(pending_epoch_, std::move(rules));
    return derived.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return std::nullopt;
}

Check RulesCache::check_url(std::string_view url) const {
  std::lock_guard lock(mutex_);
  return {ready_ && matcher_.matches(url), ready_, epoch_};
}

json RulesCache::rules_snapshot(bool connected) const {
  std::lock_guard lock(mutex_);
  auto domains = rules_.find("domainLiterals");
  std::int64_t count =
      domains != rules_.end() && domains->is_array() ? static_cast<std::int64_t>(domains->size()) : 0;
  return {{"ok", true},           {"epoch", epoch_}, {"connected", connected},
          {"domainCount", count}, {"ready", ready_}, {"rules", rules_}};
}

std::uint64_t RulesCache::cached_epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

void RulesCache::clear_all() {
  std::lock_guard lock(mutex_);
  epoch_ = 0;
  ready_ = false;
  rules_ = json::object();
  matcher_ = {};
  pending_.reset();
  if (!file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
}

}  // namespace vantrel_safari_extension::rules_cache
