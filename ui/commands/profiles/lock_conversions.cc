// Locks between the page's records and the protocol: a stored lock as the page shows it (never its
// password), a page's lock record into a lock, and the stored password kept when none is sent.
#include "shared/runtime/strict_json.h"
#include "shared/types/text_form/text_form.h"
#include "ui/commands/profiles/conversions.h"
#include "ui/commands/profiles/record_reading.h"

namespace vantrel_ui_commands::conversions {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
using record_reading::read_code_lock;

// ---- Locks ----------------------------------------------------------------------------------------

ordered_json shape_data(const pb::CodeShape* s) {
  return ordered_json{{"length", s ? s->length() : 0u},
                      {"group_size", s ? s->group_size() : 0u},
                      {"group_delay_seconds", s ? s->group_delay_seconds() : 0u}};
}

ordered_json emergency_data(const pb::CodeLockEmergency& e) {
  ordered_json ids = ordered_json::array();
  for (const auto& id : e.spent_ids()) ids.push_back(id);
  return ordered_json{{"count", e.count()},
                      {"emergency_seconds", e.emergency_seconds()},
                      {"restock_generation", e.restock_generation()},
                      {"spent_ids", std::move(ids)}};
}

void fill_shape(pb::CodeShape* s, const json& d) {
  s->set_length(d.value("length", 0u));
  s->set_group_size(d.value("group_size", 0u));
  s->set_group_delay_seconds(d.value("group_delay_seconds", 0u));
}

void fill_emergency(pb::CodeLockEmergency* e, const json& d) {
  e->set_count(d.value("count", 0u));
  e->set_emergency_seconds(d.value("emergency_seconds", 0u));
  e->set_restock_generation(d.value("restock_generation", std::uint64_t{0}));
  if (auto it = d.find("spent_ids"); it != d.end())
    for (const auto& id : *it) e->add_spent_ids(id.get<std::string>());
}

std::optional<std::string> opt_text(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
template <class T>
std::optional<T> opt_number(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

// ---- Locks ----------------------------------------------------------------------------------------

std::optional<ordered_json> proto_lock_to_data(const pb::Lock* lock) {
  if (lock == nullptr) return std::nullopt;
  ordered_json out;
  switch (lock->lock_type_case()) {
    case pb::Lock::LOCK_TYPE_NOT_SET:
      if (!lock->lock_type_set()) return std::nullopt;
      return ordered_json{{"type", "unrecognised"}};
    case pb::Lock::kNone:
    case pb::Lock::kRestart:
      return ordered_json{{"type", "none"}};
    case pb::Lock::kTimer:
      out = {{"type", "timer"}, {"duration_seconds", lock->timer().duration_seconds()}};
      if (lock->timer().has_expires_at_unix()) out["expires_at_unix"] = lock->timer().expires_at_unix();
      return out;
    case pb::Lock::kTimeRange: {
      const auto& r = lock->time_range();
      out = {{"type", "time-range"}};
      if (auto h = leading_hour(r.start_time())) out["start_hour"] = *h;
      if (auto h = leading_hour(r.end_time())) out["end_hour"] = *h;
      out["start_time"] = r.start_time();
      out["end_time"] = r.end_time();
      return out;
    }
    case pb::Lock::kRandomText:
      out = {{"type", "random-text"}, {"random_text_length", lock->random_text().length()}};
      if (!lock->random_text().challenge().empty())
        out["random_text_challenge"] = lock->random_text().challenge();
      return out;
    case pb::Lock::kPassword:
      // The page learns that a password is set, never the password.
      return ordered_json{{"type", "password"}, {"password_set", !lock->password().password().empty()}};
    case pb::Lock::kCode: {
      const auto& c = lock->code();
      ordered_json code{{"unlock_code", shape_data(c.has_unlock_code() ? &c.unlock_code() : nullptr)}};
      if (c.has_ends_at_unix() && c.ends_at_unix() != 0) code["ends_at_unix"] = c.ends_at_unix();
      ordered_json breaks{
          {"enabled", c.has_breaks() && c.breaks().enabled()},
          {"break_code",
           shape_data(c.has_breaks() && c.breaks().has_break_code() ? &c.breaks().break_code() : nullptr)},
          {"break_seconds", c.has_breaks() ? c.breaks().break_seconds() : 0u},
          {"cooldown_seconds", c.has_breaks() ? c.breaks().cooldown_seconds() : 0u}};
      if (c.has_breaks() && c.breaks().has_last_break_ended_unix() && c.breaks().last_break_ended_unix() != 0)
        breaks["last_break_ended_unix"] = c.breaks().last_break_ended_unix();
      code["breaks"] = std::move(breaks);
      code["emergency"] = emergency_data(c.emergency());
      return ordered_json{{"type", "code"}, {"code", std::move(code)}};
    }
    case pb::Lock::kHold: {
      const auto& h = lock->hold();
      ordered_json hold{{"hold_seconds", h.hold_seconds()},
                        {"relock_seconds", h.relock_seconds()},
                        {"off_hold_seconds", h.off_hold_seconds()}};
      const auto& e = h.emergency();
      bool empty = e.spent_ids().empty() && e.restock_generation() == 0 && e.count() == 0 &&
                   e.emergency_seconds() == 0;
      if (h.has_emergency() && !empty) hold["emergency"] = emergency_data(e);
      return ordered_json{{"type", "hold"}, {"hold", std::move(hold)}};
    }
  }
  return std::nullopt;
}

std::optional<std::string> time_range_point(const std::optional<std::string>& text,
                                            std::optional<std::uint32_t> hour) {
  if (text && !text->empty() && (!hour || leading_hour(*text) == hour)) return *text;
  if (hour) {
    auto digits = std::to_string(*hour);
    if (digits.size() < 2) digits.insert(0, "0");
    return digits + ":00";
  }
  return std::nullopt;
}

Outcome<pb::Lock> lock_data_to_lock(const json& d) {
  pb::Lock lock;
  lock.set_lock_type_set(true);
  const std::string type = d.value("type", std::string());
  if (type == "none") {
    lock.mutable_none();
  } else if (type == "timer") {
    auto duration = opt_number<std::uint64_t>(d, "duration_seconds");
    if (!duration) return std::unexpected(std::string("A timer lock needs its duration"));
    lock.mutable_timer()->set_duration_seconds(*duration);
    if (auto e = opt_number<std::uint64_t>(d, "expires_at_unix"))
      lock.mutable_timer()->set_expires_at_unix(*e);
  } else if (type == "password") {
    auto password = opt_text(d, "password");
    if (!password || password->empty())
      return std::unexpected(std::string("A password lock needs a password"));
    lock.mutable_password()->set_password(*password);
  } else if (type == "random-text") {
    lock.mutable_random_text()->set_length(opt_number<std::uint32_t>(d, "random_text_length").value_or(10));
    lock.mutable_random_text()->set_challenge(opt_text(d, "random_text_challenge").value_or(""));
  } else if (type == "time-range") {
    auto start = time_range_point(opt_text(d, "start_time"), opt_number<std::uint32_t>(d, "start_hour"));
    auto end = time_range_point(opt_text(d, "end_time"), opt_number<std::uint32_t>(d, "end_hour"));
    if (!start || !end) return std::unexpected(std::string("A time-range lock needs its start and end"));
    lock.mutable_time_range()->set_start_time(*start);
    lock.mutable_time_range()->set_end_time(*end);
  } else if (type == "code") {
    json c = d.contains("code") ? d["code"] : read_code_lock(json::object()).value();
    auto* code = lock.mutable_code();
    fill_shape(code->mutable_unlock_code(), c.value("unlock_code", json::object()));
    if (auto e = opt_number<std::uint64_t>(c, "ends_at_unix"); e && *e != 0) code->set_ends_at_unix(*e);
    json b = c.value("breaks", json::object());
    auto* breaks = code->mutable_breaks();
    breaks->set_enabled(b.value("enabled", false));
    fill_shape(breaks->mutable_break_code(), b.value("break_code", json::object()));
    breaks->set_break_seconds(b.value("break_seconds", 0u));
    breaks->set_cooldown_seconds(b.value("cooldown_seconds", 0u));
    if (auto l = opt_number<std::uint64_t>(b, "last_break_ended_unix"); l && *l != 0)
      breaks->set_last_break_ended_unix(*l);
    fill_emergency(code->mutable_emergency(), c.value("emergency", json::object()));
  } else if (type == "hold") {
    json h = d.value("hold", json::object());
    auto* hold = lock.mutable_hold();
    hold->set_hold_seconds(h.value("hold_seconds", 0u));
    hold->set_relock_seconds(h.value("relock_seconds", 0u));
    hold->set_off_hold_seconds(h.value("off_hold_seconds", 0u));
    if (auto e = h.find("emergency"); e != h.end() && e->is_object())
      fill_emergency(hold->mutable_emergency(), *e);
  } else if (type == "unrecognised") {
    // Kind left unset, lock_type_set true: the daemon keeps what it had.
  } else {
    return std::unexpected("Unknown lock type: " + rt::debug_quote(type));
  }
  return lock;
}

Outcome<std::string> lock_data_to_proto(const json& d) {
  auto lock = lock_data_to_lock(d);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto text = vantrel_types::text_form::to_json(*lock);
  if (!text) return std::unexpected(text.error().message);
  return text->dump();
}

json keep_stored_password(json d, const pb::Lock* stored) {
  if (d.value("type", std::string()) != "password" || d.contains("password")) return d;
  if (stored && stored->lock_type_case() == pb::Lock::kPassword)
    d["password"] = stored->password().password();
  return d;
}

}  // namespace vantrel_ui_commands::conversions
