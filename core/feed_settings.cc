// Refinement of the per-site settings texts of a locked profile.
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/locks/lock_policy.h"
#include "core/locks/lock_text.h"

namespace vantrel_core::lock_policy {
namespace {

using nlohmann::json;

// Settings documents are small; a deeper tree than this is not one, and reads as opaque.
constexpr int kMaxSettingsDepth = 64;

std::string_view trim(std::string_view s) {
  return lock_text::trim_white_space(s);
}

// An empty or absent text is an empty object; a text that is not a JSON object is opaque (none).
std::optional<json> parse(const std::optional<std::string>& text) {
  std::string_view t = text ? trim(*text) : std::string_view{};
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

bool same_scalar(const json& c, const json& p) {
  if (c.type() != p.type()) return false;  // numbers of another representation differ too
  return c == p;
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
  return same_scalar(*c, *p);
}

}  // namespace

bool feed_settings_refine(const std::optional<std::string>& current,
                          const std::optional<std::string>& proposed) {
  auto c = parse(current);
  auto p = parse(proposed);
  if (!c || !p) {
    std::string_view ct = current ? trim(*current) : std::string_view{};
    std::string_view pt = proposed ? trim(*proposed) : std::string_view{};
    return ct == pt;
  }
  return refines(&*c, &*p);
}

}  // namespace vantrel_core::lock_policy
