#include "core/geofence.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/expr_access.h"

namespace vantrel_core::geofence {
namespace {

std::optional<double> finite_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Lenient base64 of the legacy form: characters outside the standard alphabet are skipped and the first "="
// ends the input; trailing bits that do not fill a byte are dropped.
std::string lenient_base64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else if (ch == '=')
      break;
    else
      continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::optional<GeofenceDefinition> parse_definition_json(std::string_view bytes) {
  // A definition is a handful of keys; anything nested deeply is not one.
  constexpr int kMaxDepth = 32;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        bytes.begin(), bytes.end(),
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxDepth) throw std::runtime_error("too deep");
          return true;
        },
        /*allow_exceptions=*/true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  GeofenceDefinition def;
  if (auto it = doc.find("n"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    def.n = it->get<std::string>();
  }
  auto lat = doc.find("lat");
  auto lng = doc.find("lng");
  if (lat == doc.end() || lng == doc.end()) return std::nullopt;
  auto lat_v = finite_number(*lat);
  auto lng_v = finite_number(*lng);
  if (!lat_v || !lng_v) return std::nullopt;
  def.lat = *lat_v;
  def.lng = *lng_v;
  if (auto it = doc.find("r"); it != doc.end()) {
    if (!it->is_number()) return std::nullopt;
    def.r = finite_number(*it).value_or(0.0);
  }
  return def;
}

std::optional<GeofenceDefinition> unseal_legacy(std::string_view blob) {
  if (auto def = parse_definition_json(blob)) return def;
  std::string decoded = lenient_base64(blob);
  if (decoded.empty()) return std::nullopt;
  return parse_definition_json(decoded);
}

std::optional<GeofenceDefinition> unseal_geofence(std::string_view blob, std::string_view geofence_id,
                                                  std::optional<VaultKey> key) {
  if (blob.empty()) return std::nullopt;
  if (key) {
    if (auto plain = vault_unseal(*key, geofence_id, blob)) return parse_definition_json(*plain);
  }
  return unseal_legacy(blob);
}

double distance_meters(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = 0.017453292519943295;
  constexpr double kEarthDiameter = 12742017.6;
  double p1 = lat1 * kRad, p2 = lat2 * kRad;
  double dlat = (lat2 - lat1) * kRad, dlng = (lng2 - lng1) * kRad;
  double s1 = std::sin(dlat / 2), s2 = std::sin(dlng / 2);
  double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return kEarthDiameter * std::asin(std::min(std::sqrt(a), 1.0));
}

void collect_leaves(const domain::Expr& expr, std::uint8_t polarity, std::vector<GeofenceLeaf>& leaves) {
  if (const domain::Expr* inner = expr_access::not_child(expr)) {
    collect_leaves(*inner, polarity == kPlain ? kNegated : kPlain, leaves);
    return;
  }
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& child : *kids) collect_leaves(child, polarity, leaves);
    return;
  }
  const domain::Condition* cond = expr_access::leaf(expr);
  if (cond == nullptr) return;
  const auto* g = std::get_if<domain::GeofenceCondition>(&cond->config);
  if (g == nullptr || g->geofence_id.empty()) return;
  for (auto& seen : leaves) {
    if (seen.geofence_id == g->geofence_id) {
      if (seen.polarity != polarity) seen.polarity = kBoth;
      return;
    }
  }
  leaves.push_back(GeofenceLeaf{g->geofence_id, g->leader_device_id,
                                std::string(g->sealed_blob.begin(), g->sealed_blob.end()), polarity});
}

std::vector<GeofenceLeaf> collect_geofence_leaves(const std::vector<domain::Profile>& profiles) {
  std::vector<GeofenceLeaf> leaves;
  for (const auto& p : profiles) collect_leaves(p.activation_condition, kPlain, leaves);
  return leaves;
}

std::vector<GeofenceReading> resolve_geofence_leaves(const std::vector<GeofenceLeaf>& leaves,
                                                     const std::optional<PositionFix>& fix,
                                                     std::optional<VaultKey> key) {
  std::vector<GeofenceReading> out;
  out.reserve(leaves.size());
  for (const auto& leaf : leaves) {
    GeofenceReading r;
    r.geofence_id = leaf.geofence_id;
    r.leader_device_id = leaf.leader_device_id;
    r.polarity = leaf.polarity;
    if (fix) r.accuracy_m = fix->accuracy_m;
    auto def = unseal_geofence(leaf.sealed_blob, leaf.geofence_id, key);
    r.unsealed = def.has_value();
    if (!def) {
      r.verdict = kNoVerdict;
      out.push_back(std::move(r));
      continue;
    }
    r.radius_m = def->r;
    if (!fix) {
      r.verdict = kNoVerdict;
      out.push_back(std::move(r));
      continue;
    }
    double distance = distance_meters(fix->lat, fix->lng, def->lat, def->lng);
    r.distance_m = distance;
    double radius = def->r;
    if (!(std::isfinite(radius) && radius > 0)) {
      r.verdict = kOutside;
    } else if (fix->accuracy_m && std::isfinite(*fix->accuracy_m) && *fix->accuracy_m >= 0) {
      double h = *fix->accuracy_m;
      double margin_out = leaf.polarity == kNegated ? h : 2 * h;
      double margin_in = leaf.polarity == kPlain ? h : 2 * h;
      if (distance > radius + margin_out)
        r.verdict = kOutside;
      else if (radius >= distance + margin_in)
        r.verdict = kInside;
      else
        r.verdict = kUndecided;
    } else {
      r.verdict = kUndecided;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<GeofenceReading> geofence_readings(const std::vector<domain::Profile>& profiles,
                                               const std::optional<PositionFix>& fix,
                                               std::optional<VaultKey> key) {
  return resolve_geofence_leaves(collect_geofence_leaves(profiles), fix, key);
}

}  // namespace vantrel_core::geofence
