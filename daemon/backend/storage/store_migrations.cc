#include "daemon/backend/storage/store_migrations.h"

#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::storage::migrations";
constexpr std::string_view kDefaultNickname = "Wi-Fi network";

void each_profile_condition(Json& document, const std::function<void(Json&)>& leaf_rule) {
  if (!document.is_object()) return;
  auto profiles = document.find("profiles");
  if (profiles == document.end() || !profiles->is_array()) return;
  for (Json& row : *profiles) {
    if (!row.is_object()) continue;
    auto cond = row.find("activation_condition");
    if (cond == row.end()) continue;
    for_each_condition(*cond, leaf_rule);
  }
}

bool is_string(const Json& object, std::string_view key, std::string_view value) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

Json wrap_bare_array(Json value, std::string_view key) {
  if (!value.is_array()) return value;
  Json out = Json::object();
  out["schema_version"] = 1;
  out[std::string(key)] = std::move(value);
  return out;
}

void for_each_condition(Json& expression, const std::function<void(Json& condition)>& leaf_rule) {
  Json* node = &expression;
  while (true) {
    if (!node->is_object()) return;
    if (auto c = node->find("condition"); c != node->end()) {
      if (c->is_object()) leaf_rule(*c);
      return;
    }
    for (const char* junction : {"and", "or"}) {
      if (auto j = node->find(junction); j != node->end()) {
        if (j->is_object()) {
          if (auto xs = j->find("expressions"); xs != j->end() && xs->is_array())
            for (Json& x : *xs) for_each_condition(x, leaf_rule);
        }
        return;
      }
    }
    auto n = node->find("not");
    if (n == node->end()) return;
    node = &*n;
  }
}

std::expected<Json, std::string> wrap_profiles_v0_to_v1(Json document) {
  return wrap_bare_array(std::move(document), "profiles");
}

std::expected<Json, std::string> retire_bssid_leaves_v1_to_v2(Json document) {
  each_profile_condition(document, [](Json& condition) {
    bool matches = is_string(condition, "type", "connected_to_wifi_bssid");
    if (!matches) {
      auto config = condition.find("config");
      matches = config != condition.end() && config->is_object() && is_string(*config, "type", "bssid");
    }
    if (!matches) return;
    condition["type"] = "on_network";
    condition["config"] = Json{{"type", "on_network"}, {"nickname", kDefaultNickname}};
  });
  if (document.is_object()) document["schema_version"] = 2;
  return document;
}

std::expected<Json, std::string> retire_gateway_hash_v2_to_v3(Json document) {
  each_profile_condition(document, [](Json& condition) {
    if (!is_string(condition, "type", "on_network")) return;
    auto config = condition.find("config");
    if (config == condition.end() || !config->is_object()) return;
    const bool gateway = config->contains("network_hash") || config->contains("networkHash");
    const bool bssids = config->contains("bssid_hashes") || config->contains("bssidHashes");
    if (!gateway || bssids) return;
    config->erase("network_hash");
    config->erase("networkHash");
    config->erase("hasNetworkHash");
    auto nick = config->find("nickname");
    const bool named = nick != config->end() && nick->is_string() &&
                       !vantrel_runtime::trim_white_space(nick->get_ref<const std::string&>()).empty();
    if (!named) (*config)["nickname"] = kDefaultNickname;
  });
  if (document.is_object()) document["schema_version"] = 3;
  return document;
}

std::expected<Json, std::string> wrap_block_lists_v0_to_v1(Json document) {
  return wrap_bare_array(std::move(document), "block_lists");
}

std::span<const MigrationStep> profile_steps() {
  static const MigrationStep steps[] = {wrap_profiles_v0_to_v1, retire_bssid_leaves_v1_to_v2,
                                        retire_gateway_hash_v2_to_v3};
  return steps;
}

std::span<const MigrationStep> block_list_steps() {
  static const MigrationStep steps[] = {wrap_block_lists_v0_to_v1};
  return steps;
}

void collect_on_network_leaves(const vantrel_core::domain::Expr& expression,
                               std::vector<std::pair<std::string, std::vector<std::string>>>& rows) {
  using namespace vantrel_core::domain;
  const Expr* node = &expression;
  while (const auto* n = std::get_if<NotExpression>(&node->kind)) node = &*n->expression;
  if (const auto* a = std::get_if<AndExpression>(&node->kind)) {
    for (const auto& x : a->expressions) collect_on_network_leaves(x, rows);
    return;
  }
  if (const auto* o = std::get_if<OrExpression>(&node->kind)) {
    for (const auto& x : o->expressions) collect_on_network_leaves(x, rows);
    return;
  }
  const auto* leaf = std::get_if<Condition>(&node->kind);
  if (leaf == nullptr) return;
  const auto* net = std::get_if<OnNetworkCondition>(&leaf->config);
  if (net == nullptr || net->bssid_hashes.empty()) return;
  std::vector<std::string> hex;
  hex.reserve(net->bssid_hashes.size());
  for (const auto& member : net->bssid_hashes) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(member.data());
    auto h = vantrel_daemon_shared::network_hash::NetworkHash::from_bytes({bytes, member.size()});
    if (!h) {
      VLOG_WARN(
          kTarget,
          "on_network: dropping a known-network row whose BSSID set has a malformed member — offering a "
          "shrunken set would arm a network that stops matching in one room",
          {"error", h.error().message()}, {"nickname", net->nickname});
      return;
    }
    hex.push_back(h->to_hex());
  }
  rows.emplace_back(net->nickname, std::move(hex));
}

}  // namespace vantrel_daemon_backend::storage
