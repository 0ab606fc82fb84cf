#include "bridge/frames/relay.h"

#include <algorithm>
#include <array>
#include <limits>

#include "bridge/frames/codec.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_bridge_frames::relay {

namespace {

namespace rt = vantrel_runtime;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kListKeys = {
    "domainLiterals",          "urlLiterals",          "priorityDomainLiterals",  "regexFragments",
    "exceptionDomainLiterals", "exceptionUrlLiterals", "exceptionRegexFragments",
};
constexpr std::array<std::string_view, 10> kDocKeys = {
    "version", "writtenAtMs", "rules", "backgroundRules", "urlRemaps",
    "rys",     "dfr",         "gram",  "ytChannels",      "profileNames",
};

// The seven lists in their order, for code that treats them alike.
std::array<std::vector<std::string>*, 7> lists_of(RelayRuleLists& l) {
  return {&l.domain_literals,           &l.url_literals,
          &l.priority_domain_literals,  &l.regex_fragments,
          &l.exception_domain_literals, &l.exception_url_literals,
          &l.exception_regex_fragments};
}
std::array<const std::vector<std::string>*, 7> lists_of(const RelayRuleLists& l) {
  return {&l.domain_literals,           &l.url_literals,
          &l.priority_domain_literals,  &l.regex_fragments,
          &l.exception_domain_literals, &l.exception_url_literals,
          &l.exception_regex_fragments};
}

rt::Result<RelayRuleLists> read_lists(const Json& value) {
  rt::ObjectReader r(value, "struct RelayRuleLists");
  r.deny_unknown_fields(std::span<const std::string_view>(kListKeys));
  RelayRuleLists out;
  auto targets = lists_of(out);
  for (std::size_t i = 0; i < kListKeys.size(); ++i)
    *targets[i] = r.with_default<std::vector<std::string>>(kListKeys[i]);
  return r.finish(std::move(out));
}

OrderedJson lists_json(const RelayRuleLists& l) {
  OrderedJson out = OrderedJson::object();
  auto lists = lists_of(l);
  for (std::size_t i = 0; i < kListKeys.size(); ++i) out[std::string(kListKeys[i])] = *lists[i];
  return out;
}

void set_list(google::protobuf::RepeatedPtrField<std::string>* to, const std::vector<std::string>& from) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& s : from) to->Add()->assign(s);
}

producer::MergedSetting next_setting(const producer::MergedSetting& before, const std::optional<Json>& now,
                                     std::uint64_t epoch) {
  producer::MergedSetting out;
  out.value = now;
  out.cleared_at_epoch = (before.value && !now) ? epoch : before.cleared_at_epoch;
  return out;
}

}  // namespace

RelayRuleLists RelayRuleLists::union_of(const RelayRuleLists& a, const RelayRuleLists* b) {
  RelayRuleLists out;
  auto outs = lists_of(out);
  auto as = lists_of(a);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    auto& list = *outs[i];
    list = *as[i];
    if (b) {
      const auto& more = *lists_of(*b)[i];
      list.insert(list.end(), more.begin(), more.end());
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

RelayRuleLists RelayRuleLists::from_browser_rules(const producer::pb::BrowserRules& r) {
  auto copy = [](const auto& field) { return std::vector<std::string>(field.begin(), field.end()); };
  return {copy(r.domain_literals()),           copy(r.url_literals()),
          copy(r.priority_domain_literals()),  copy(r.regex_fragments()),
          copy(r.exception_domain_literals()), copy(r.exception_url_literals()),
          copy(r.exception_regex_fragments())};
}

producer::pb::BrowserRules RelayRuleLists::to_browser_rules() const {
  producer::pb::BrowserRules r;
  set_list(r.mutable_domain_literals(), domain_literals);
  set_list(r.mutable_url_literals(), url_literals);
  set_list(r.mutable_priority_domain_literals(), priority_domain_literals);
  set_list(r.mutable_regex_fragments(), regex_fragments);
  set_list(r.mutable_exception_domain_literals(), exception_domain_literals);
  set_list(r.mutable_exception_url_literals(), exception_url_literals);
  set_list(r.mutable_exception_regex_fragments(), exception_regex_fragments);
  return r;
}

rt::Result<RelayRulesDoc> RelayRulesDoc::from_json(std::string_view text) {
  auto r = rt::ObjectReader::parse(text, "struct RelayRulesDoc");
  r.deny_unknown_fields(std::span<const std::string_view>(kDocKeys));
  RelayRulesDoc doc;
  doc.version = r.required<std::uint32_t>("version");
  doc.written_at_ms = r.with_default<std::uint64_t>("writtenAtMs", 0);
  doc.rules = r.with_default_with("rules", read_lists, RelayRuleLists{});
  doc.background_rules = r.maybe_with("backgroundRules", read_lists);
  const Json* remaps = r.find("urlRemaps");
  doc.url_remaps = remaps ? *remaps : Json(nullptr);
  doc.rys = r.maybe<Json>("rys");
  doc.dfr = r.maybe<Json>("dfr");
  doc.gram = r.maybe<Json>("gram");
  doc.yt_channels = r.maybe<Json>("ytChannels");
  doc.profile_names = r.with_default<std::vector<std::string>>("profileNames");
  if (!r.ok()) return std::unexpected(*r.error());
  if (doc.version != kRelayDocVersion)
    return rt::fail("relay rules doc version " + std::to_string(doc.version) + " (this build reads " +
                    std::to_string(kRelayDocVersion) + ")");
  if (!doc.url_remaps.is_object()) return rt::fail("urlRemaps must be an object");
  return doc;
}

std::string RelayRulesDoc::to_json() const {
  try {
    OrderedJson out = OrderedJson::object();
    out["version"] = version;
    out["writtenAtMs"] = written_at_ms;
    out["rules"] = lists_json(rules);
    if (background_rules) out["backgroundRules"] = lists_json(*background_rules);
    out["urlRemaps"] = OrderedJson::parse(rt::dump_json(url_remaps));
    auto setting = [&](const char* key, const std::optional<Json>& v) {
      if (v) out[key] = OrderedJson::parse(rt::dump_json(*v));
    };
    setting("rys", rys);
    setting("dfr", dfr);
    setting("gram", gram);
    setting("ytChannels", yt_channels);
    out["profileNames"] = profile_names;
    return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

RelayRuleLists RelayRulesDoc::effective_rules() const {
  return RelayRuleLists::union_of(rules, background_rules ? &*background_rules : nullptr);
}

RelayRulesDoc RelayRulesDoc::with_background(const RelayRuleLists& background, std::uint64_t at_ms) const {
  RelayRulesDoc out = *this;
  out.background_rules = RelayRuleLists::union_of(background_rules.value_or(RelayRuleLists{}), &background);
  out.written_at_ms = at_ms;
  return out;
}

RelayRulesDoc::Content RelayRulesDoc::content() const {
  return {effective_rules(), rt::dump_json(url_remaps), rys, dfr, gram, yt_channels};
}

bool RelayedRules::apply(const RelayRulesDoc& doc) {
  auto content = doc.content();
  if (rules_.epoch != 0 && last_ && last_->content() == content) {
    last_ = doc;
    return false;
  }
  const std::uint64_t epoch =
      rules_.epoch == std::numeric_limits<std::uint64_t>::max() ? rules_.epoch : rules_.epoch + 1;
  rules_.rules = content.rules.to_browser_rules();
  rules_.url_remaps_json = std::move(content.url_remaps);
  rules_.rys = next_setting(rules_.rys, doc.rys, epoch);
  rules_.dfr = next_setting(rules_.dfr, doc.dfr, epoch);
  rules_.gram = next_setting(rules_.gram, doc.gram, epoch);
  rules_.yt_channels = next_setting(rules_.yt_channels, doc.yt_channels, epoch);
  rules_.epoch = epoch;
  last_ = doc;
  return true;
}

std::optional<std::string> relay_line(std::string_view frame, const producer::BridgeRecord* record) {
  namespace r = producer::record;
  if (!record) return std::nullopt;
  const auto* blocked = std::get_if<r::Blocked>(record);
  const bool worth = std::holds_alternative<r::SiteIcon>(*record) || (blocked && blocked->occurred_at_ms);
  if (!worth) return std::nullopt;
  auto parsed = rt::parse_strict(frame);
  if (!parsed) return std::nullopt;
  return codec::dump(*parsed);
}

}  // namespace vantrel_bridge_frames::relay
