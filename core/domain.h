// The domain model of the policy core: plain value records for profiles, their rules, activation
// expressions, locks, sessions and block lists. The records own all their data; copying one copies
// deeply and equality compares every field (runtime state included). Behaviour lives in free
// functions elsewhere in core/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/entry_list.h"

namespace vantrel_core {

// Platform the enforcement is compiled for. Codes 0 to 2 are the desktop platforms.
enum class TargetPlatform : std::uint8_t { Linux = 0, Macos = 1, Windows = 2, Android = 3, Ios = 4 };

inline bool is_desktop(TargetPlatform p) {
  return static_cast<std::uint8_t>(p) < 3;
}

// A heap-held value with value semantics: copies are deep, comparison is by the held value. Used for
// the one child of a `not` node so that the expression tree stays a plain value.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept : p_(std::move(o.p_)) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    p_ = std::move(o.p_);
    return *this;
  }
  ~Box() = default;

  // A moved-from Box holds nothing; every other Box holds a value.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

namespace domain {

// ---------------------------------------------------------------------------------------------
// Conditions and activation expressions

// Numbers are the protocol values; 1 is never held.
enum class ConditionType : std::uint32_t {
  Unspecified = 0,
  InTimeWindow = 2,
  LimitReached = 3,
  ProductiveTimeReached = 4,
  DayOfWeek = 5,
  DayOfMonth = 6,
  Month = 7,
  WeekOfYear = 8,
  Geofence = 9,
  OnNetwork = 10,
};

// Kind name for logs ("InTimeWindow", ...).
std::string_view condition_type_name(ConditionType t);

inline std::uint32_t kind_number(ConditionType t) {
  return static_cast<std::uint32_t>(t);
}

struct TimeWindowCondition {
  std::string start_time;  // "HH:MM"
  std::string end_time;
  bool operator==(const TimeWindowCondition&) const = default;
};

struct LimitCondition {
  std::uint32_t max_minutes = 0;
  bool operator==(const LimitCondition&) const = default;
};

struct ProductiveTimeCondition {
  std::uint32_t min_minutes = 0;
  bool operator==(const ProductiveTimeCondition&) const = default;
};

struct DayOfWeekCondition {
  std::vector<std::uint32_t> days;  // 0 Sunday .. 6 Saturday
  bool operator==(const DayOfWeekCondition&) const = default;
};

struct DayOfMonthCondition {
  std::vector<std::uint32_t> days;  // 1 .. 31
  bool operator==(const DayOfMonthCondition&) const = default;
};

struct MonthCondition {
  std::vector<std::uint32_t> months;  // 1 .. 12
  bool operator==(const MonthCondition&) const = default;
};

struct WeekOfYearCondition {
  std::vector<std::uint32_t> weeks;  // ISO weeks 1 .. 53
  bool operator==(const WeekOfYearCondition&) const = default;
};

// What a geofence leaf means when it cannot be sensed. Numbers are the protocol values.
enum class WhereUnsensable : std::uint8_t { KeepBlocking = 0, DeactivateProfile = 1 };

struct GeofenceCondition {
  std::string geofence_id;
  std::string leader_device_id;
  std::string sealed_blob;  // bytes: the definition sealed with the vault key; may be empty
  WhereUnsensable where_unsensable = WhereUnsensable::KeepBlocking;
  bool operator==(const GeofenceCondition&) const = default;
};

struct OnNetworkCondition {
  std::string nickname;
  std::vector<std::string> bssid_hashes;  // bytes each: salted network hashes
  bool operator==(const OnNetworkCondition&) const = default;
};

// The configuration of a leaf. Carried independently of the leaf's `type`: the model does not
// require the two to match.
using ConditionConfig = std::variant<TimeWindowCondition, LimitCondition, ProductiveTimeCondition,
                                     DayOfWeekCondition, DayOfMonthCondition, MonthCondition,
                                     WeekOfYearCondition, GeofenceCondition, OnNetworkCondition>;

struct Condition {
  ConditionType type = ConditionType::Unspecified;
  ConditionConfig config;
  bool operator==(const Condition&) const = default;
};

struct Expr;

struct AndExpression {
  std::vector<Expr> expressions;
  bool operator==(const AndExpression&) const;
};

struct OrExpression {
  std::vector<Expr> expressions;
  bool operator==(const OrExpression&) const;
};

struct NotExpression {
  Box<Expr> expression;
  bool operator==(const NotExpression&) const;
};

// The activation expression: a finite tree owned top-down.
struct Expr {
  using Kind = std::variant<Condition, AndExpression, OrExpression, NotExpression>;
  Kind kind;

  Expr() : kind(AndExpression{}) {}
  Expr(Condition c) : kind(std::move(c)) {}      // NOLINT: implicit on purpose
  Expr(AndExpression a) : kind(std::move(a)) {}  // NOLINT
  Expr(OrExpression o) : kind(std::move(o)) {}   // NOLINT
  Expr(NotExpression n) : kind(std::move(n)) {}  // NOLINT

  bool operator==(const Expr&) const = default;
};

inline bool AndExpression::operator==(const AndExpression& o) const {
  return expressions == o.expressions;
}
inline bool OrExpression::operator==(const OrExpression& o) const {
  return expressions == o.expressions;
}
inline bool NotExpression::operator==(const NotExpression& o) const {
  return expression == o.expression;
}

// Builders for readable code and tests.
inline Expr make_and(std::vector<Expr> xs) {
  return Expr(AndExpression{std::move(xs)});
}
inline Expr make_or(std::vector<Expr> xs) {
  return Expr(OrExpression{std::move(xs)});
}
inline Expr make_not(Expr x) {
  return Expr(NotExpression{Box<Expr>(std::move(x))});
}

// The deepest activation condition the system takes in, on every way in (a request, the page, a
// sync pull, a store): no leaf lies below more than this many and, or and not nodes. It is what the
// request messages carry within the protobuf decoder's 100 levels (each node costs two of them, a
// leaf three), so no client loses a tree it could send; the readers of stored documents derive their
// own nesting caps from it (json_form::kProfileJsonDepth), so whatever is accepted reads back.
inline constexpr int kMaxConditionNesting = 48;

// The refusal of a deeper tree, as callers show it.
std::string condition_too_deep_text();

// How many and, or and not nodes lie on the longest path from the root of `e` down (a leaf alone is
// 0, an empty and is 1). Walks without recursion, so any tree built in memory can be measured.
int condition_nesting(const Expr& e);

// ---------------------------------------------------------------------------------------------
// Locks

struct NoneLock {
  bool operator==(const NoneLock&) const = default;
};

struct TimerLock {
  std::uint64_t duration_seconds = 0;
  std::optional<std::uint64_t> expires_at_unix;
  bool operator==(const TimerLock&) const = default;
};

struct TimeRangeLock {
  std::string start_time;  // "HH:MM"
  std::string end_time;
  bool operator==(const TimeRangeLock&) const = default;
};

struct RandomTextLock {
  std::uint32_t length = 0;
  std::string challenge;
  bool operator==(const RandomTextLock&) const = default;
};

// `password` is the Argon2id hash of the password (see core/locks/password_hash.h); a password in clear
// only on its way in, until the daemon hashes it. Never log or render it either way.
struct PasswordLock {
  std::string password;
  bool operator==(const PasswordLock&) const = default;
};

struct CodeShape {
  std::uint32_t length = 0;
  std::uint32_t group_size = 0;
  std::uint32_t group_delay_seconds = 0;
  bool operator==(const CodeShape&) const = default;
};

struct CodeLockBreaks {
  bool enabled = false;
  CodeShape break_code;
  std::uint32_t break_seconds = 0;
  std::uint32_t cooldown_seconds = 0;
  std::optional<std::uint64_t> last_break_ended_unix;  // runtime state
  bool operator==(const CodeLockBreaks&) const = default;
};

struct CodeLockEmergency {
  std::uint32_t count = 0;
  std::uint32_t emergency_seconds = 0;
  std::uint64_t restock_generation = 0;
  std::vector<std::string> spent_ids;
  bool operator==(const CodeLockEmergency&) const = default;
};

struct CodeLock {
  CodeShape unlock_code;
  std::optional<std::uint64_t> ends_at_unix;
  CodeLockBreaks breaks;
  CodeLockEmergency emergency;
  bool operator==(const CodeLock&) const = default;
};

struct HoldLock {
  std::uint32_t hold_seconds = 0;
  std::uint32_t relock_seconds = 0;
  std::uint32_t off_hold_seconds = 0;
  CodeLockEmergency emergency;
  bool operator==(const HoldLock&) const = default;
};

// A lock kind this build does not know, received from a newer peer; written back unchanged.
struct UnrecognisedLock {
  bool operator==(const UnrecognisedLock&) const = default;
};

// The lock of a profile, one of eight kinds in this declaration order.
using LockType = std::variant<NoneLock, TimerLock, TimeRangeLock, RandomTextLock, PasswordLock, CodeLock,
                              HoldLock, UnrecognisedLock>;

// ---------------------------------------------------------------------------------------------
// Sessions

struct Continuous {
  bool operator==(const Continuous&) const = default;
};

struct Pomodoro {
  std::uint32_t work_seconds = 0;
  std::uint32_t rest_seconds = 0;
  bool operator==(const Pomodoro&) const = default;
};

using Rhythm = std::variant<Continuous, Pomodoro>;

// The rhythm's pomodoro when it alternates at all; one with a zero-length phase runs as continuous.
inline const Pomodoro* working_pomodoro(const Rhythm& r) {
  const auto* p = std::get_if<Pomodoro>(&r);
  return (p != nullptr && p->work_seconds > 0 && p->rest_seconds > 0) ? p : nullptr;
}

struct Session {
  std::uint64_t started_at_unix = 0;
  std::uint64_t until_unix = 0;
  bool locked = false;  // committed: cannot be ended early without paying
  Rhythm rhythm;
  bool operator==(const Session&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Icons and app origins

struct ProfileIcon {
  std::string symbol;
  std::string color;
  std::vector<std::string> items;
  std::string layout;
  bool operator==(const ProfileIcon&) const = default;
};

struct WebsiteIcon {
  std::string host;
  std::string png;  // bytes
  bool operator==(const WebsiteIcon&) const = default;
};

struct BlockedAppIcon {
  std::string raw_app_id;
  std::string png;  // bytes
  bool operator==(const BlockedAppIcon&) const = default;
};

struct BlockedAppOrigin {
  std::string raw_app_id;
  std::string platform;
  std::string device_id;
  bool operator==(const BlockedAppOrigin&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Rules, profiles and block lists

// The lists of user entries are EntryLists: a catalog holds every entry of every profile.
struct Rules {
  EntryList blocked_apps;
  EntryList blocked_websites;
  bool internet_blocked = false;
  EntryList locked_files;
  std::unordered_map<std::string, std::string> dns_remapping;  // compares as a map
  std::vector<std::string> website_block_list_ids;
  std::vector<std::string> app_block_list_ids;
  EntryList dns_blocked_domains;
  std::vector<std::string> dns_block_list_ids;
  bool app_whitelist_mode = false;
  bool search_engine_url_safe = false;
  EntryList productive_websites;
  std::vector<std::string> productive_website_block_list_ids;
  EntryList productive_apps;
  EntryList blocked_services;
  std::vector<std::string> service_block_list_ids;
  EntryList blocked_websites_exceptions;
  std::vector<BlockedAppOrigin> blocked_app_origins;
  std::vector<BlockedAppIcon> blocked_app_icons;
  std::vector<WebsiteIcon> website_icons;
  bool block_adult_content = false;
  bool operator==(const Rules&) const = default;
};

// A way out of a lock paid on some device of the account, carried with the row so that the other
// devices can tell a paid loosening from one nothing paid for. It names the lock it was paid against
// (the SHA-256 of that lock without its per-device state, lower-case hex) and the window in which it
// pays: an edit window as long as the edit pass, or a turn-off, both judged on the receiver's clock.
enum class PaidFor : std::uint32_t { Edit = 1, TurnOff = 2 };

struct LockPayment {
  PaidFor paid_for = PaidFor::Edit;
  std::string means;  // what paid: "password", "random_text", "hold", "code", "partner_approval", ...
  std::uint64_t paid_at_unix = 0;
  std::uint64_t valid_until_unix = 0;
  std::string lock_digest;
  // The profile it was paid for; empty in records written before payments named their profile,
  // which pay for nothing on another device.
  std::string profile_id;
  bool operator==(const LockPayment&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  bool enabled = false;
  std::uint32_t priority = 0;
  Rules rules;
  Expr activation_condition;
  std::optional<LockType> lock;  // absent = no lock (distinct from a present NoneLock)
  std::vector<std::string> sync_device_ids;
  std::optional<std::string> youtube_suggestions_settings_json;
  std::optional<std::string> reddit_distraction_settings_json;
  std::optional<std::string> instagram_distraction_settings_json;
  std::optional<std::string> youtube_channel_rules_json;
  bool require_partner_approval = false;
  std::vector<std::string> accountability_partner_user_ids;
  std::optional<std::uint64_t> disabled_until_unix;
  std::optional<Session> session;
  std::optional<ProfileIcon> icon;
  std::optional<LockPayment> lock_payment;
  bool operator==(const Profile&) const = default;
};

// Numbers are the protocol values; no zero value exists.
enum class BlockListKind : std::uint32_t { Websites = 1, Apps = 2, Dns = 3, Service = 4 };

struct BlockList {
  std::string id;
  std::string name;
  BlockListKind kind = BlockListKind::Websites;
  EntryList entries;
  bool operator==(const BlockList&) const = default;
};

// Decoded block lists by id, as compile runs and the catalog helpers look them up.
using BlockListMap = std::unordered_map<std::string, BlockList>;

}  // namespace domain

namespace peer_clock {

// The end of a break a peer's copy claimed, and the end this device granted instead.
struct ServedBreak {
  std::uint64_t claimed_until_unix = 0;
  std::uint64_t served_until_unix = 0;
  bool operator==(const ServedBreak&) const = default;
};

}  // namespace peer_clock

// Sums of a time and a duration saturate at the largest u64.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

namespace domain {

// A committed session holds for at most 12 hours after it started.
inline constexpr std::uint64_t kCommittedSessionCapSeconds = 43200;

inline bool session_committed(const Session& s) {
  return s.locked && s.started_at_unix != 0;
}

// When the session stops counting: `until_unix`, capped for a committed session.
inline std::uint64_t session_end(const Session& s) {
  if (session_committed(s))
    return std::min(s.until_unix, saturating_add(s.started_at_unix, kCommittedSessionCapSeconds));
  return s.until_unix;
}

}  // namespace domain

}  // namespace vantrel_core
