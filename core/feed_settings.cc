// Refinement of the per-site settings texts of a locked profile.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/locks/lock_policy.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::lock_policy {
namespace {

using nlohmann::json;

// Settings documents are small; a deeper tree than this is not one, and reads as opaque.
constexpr int kMaxSettingsDepth = 64;

// An empty or absent text is an empty object; a text that is not a JSON object is opaque (none).
std::optional<json> parse(const std::optional<std::string>& text) {
  std::string_view t = text ? vantrel_runtime::trim_white_space(*text) : std::string_view{};
  if (t.empty()) return json::object();
  try {
    json v = json::parse(
        t.begin(), t.end(),
        [](int depth, json::parse_event_t, json&) {
          if (depth > kMaxSettingsDepth) throw std::runtime_error("settings nested too deeply");
          return true;
        },
        true);
    if (v.is_object()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_zero(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>() == 0.0;
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::array:
      return v.empty();
    case json::value_t::object:
      for (const auto& [k, m] : v.items())
        if (!is_zero(m)) return false;
      return true;
    default:
      return false;
  }
}

bool refines(const json* c, const json* p);

bool new_object_refines(const json& p) {
  for (const auto& [k, m] : p.items())
    if (!refines(nullptr, &m)) return false;
  return true;
}

// Equality by representation and value at every depth: nlohmann's `==` would take 1 and 1.0 (or an
// unsigned and a signed 1) as equal inside arrays and objects; a number only equals a number of the same
// representation here, texts compare byte for byte, arrays element by element.
bool same_value(const json& c, const json& p) {
  if (c.type() != p.type()) return false;
  switch (c.type()) {
    case json::value_t::array: {
      if (c.size() != p.size()) return false;
      for (std::size_t i = 0; i < c.size(); ++i)
        if (!same_value(c[i], p[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (c.size() != p.size()) return false;
      for (const auto& [k, cv] : c.items()) {
        auto it = p.find(k);
        if (it == p.end() || !same_value(cv, *it)) return false;
      }
      return true;
    }
    case json::value_t::number_integer:
      return c.get<std::int64_t>() == p.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return c.get<std::uint64_t>() == p.get<std::uint64_t>();
    case json::value_t::number_float:
      return c.get<double>() == p.get<double>();
    default:
      return c == p;  // null, boolean, string, binary: no numeric conversion involved
  }
}

// c and p are the current and proposed value of one member; null pointers stand for an absent member.
bool refines(const json* c, const json* p) {
  if (c == nullptr && p == nullptr) return true;
  if (p == nullptr) return is_zero(*c);
  if (p->is_boolean()) {
    if (c == nullptr || c->is_null()) return true;
    if (c->is_boolean()) return !(c->get<bool>() && !p->get<bool>());
    return false;
  }
  if (p->is_object()) {
    if (c == nullptr || c->is_null()) return new_object_refines(*p);
    if (!c->is_object()) return false;
    for (const auto& [k, cv] : c->items()) {
      auto it = p->find(k);
      if (!refines(&cv, it == p->end() ? nullptr : &*it)) return false;
    }
    for (const auto& [k, pv] : p->items())
      if (!c->contains(k) && !refines(nullptr, &pv)) return false;
    return true;
  }
  if (c == nullptr) return is_zero(*p);
  if (c->is_null()) return is_zero(*p);
  if (p->is_null()) return is_zero(*c);
  return same_value(*c, *p);
}

}  // namespace

bool feed_settings_refine(const std::optional<std::string>& current,
                          const std::optional<std::string>& proposed) {
  auto c = parse(current);
  auto p = parse(proposed);
  if (!c || !p) {
    std::string_view ct = current ? vantrel_runtime::trim_white_space(*current) : std::string_view{};
    std::string_view pt = proposed ? vantrel_runtime::trim_white_space(*proposed) : std::string_view{};
    return ct == pt;
  }
  return refines(&*c, &*p);
}

}  // namespace vantrel_core::lock_policy
