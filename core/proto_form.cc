#include "core/proto_form.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <system_error>

#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core {

namespace core_error {
vantrel_runtime::Error decode_failed(std::string_view decoder_text) {
  return vantrel_runtime::Error("proto decode failed: " + std::string(decoder_text));
}
vantrel_runtime::Error invalid_message(std::string_view text) {
  return vantrel_runtime::Error(std::string(text));
}
}  // namespace core_error

namespace {

using namespace domain;
namespace pb = ::vantrel_daemon_protobuf;

std::unexpected<vantrel_runtime::Error> invalid(std::string_view text) {
  return std::unexpected(core_error::invalid_message(text));
}
std::unexpected<vantrel_runtime::Error> required(std::string_view path) {
  return invalid(std::string(path) + " is required");
}

template <class Repeated>
std::vector<std::string> strings(const Repeated& r) {
  return std::vector<std::string>(r.begin(), r.end());
}
// The texts of a repeated field as a list of entries, reserved at its exact size.
template <class Repeated>
EntryList entries(const Repeated& r) {
  std::size_t bytes = 0;
  for (const auto& s : r) bytes += s.size();
  EntryList out;
  out.reserve(static_cast<std::size_t>(r.size()), bytes);
  for (const auto& s : r) out.push_back(s);
  return out;
}
template <class Repeated>
std::vector<std::uint32_t> numbers(const Repeated& r) {
  return std::vector<std::uint32_t>(r.begin(), r.end());
}
template <class Repeated, class Src>
void put_numbers(Repeated* dst, const Src& src) {
  dst->Reserve(static_cast<int>(src.size()));
  for (const auto& x : src) dst->Add(x);
}
template <class Repeated, class Src>
void put(Repeated* dst, const Src& src) {
  dst->Reserve(static_cast<int>(src.size()));
  for (const auto& x : src) *dst->Add() = x;
}

void encode_shape(const CodeShape& s, pb::CodeShape* out) {
  out->set_length(s.length);
  out->set_group_size(s.group_size);
  out->set_group_delay_seconds(s.group_delay_seconds);
}
CodeShape decode_shape(const pb::CodeShape& s) {
  return CodeShape{s.length(), s.group_size(), s.group_delay_seconds()};
}

bool emergency_is_empty(const CodeLockEmergency& e) {
  return e.count == 0 && e.emergency_seconds == 0 && e.restock_generation == 0 && e.spent_ids.empty();
}
void encode_emergency(const CodeLockEmergency& e, pb::CodeLockEmergency* out) {
  out->set_count(e.count);
  out->set_emergency_seconds(e.emergency_seconds);
  out->set_restock_generation(e.restock_generation);
  put(out->mutable_spent_ids(), e.spent_ids);
}
CodeLockEmergency decode_emergency(const pb::CodeLockEmergency& e) {
  return CodeLockEmergency{e.count(), e.emergency_seconds(), e.restock_generation(), strings(e.spent_ids())};
}

// `above`: the and, or and not nodes above `e`. A node that would lie deeper than the system's one
// limit is refused before its children are read, so hand-built messages are bounded as well.
vantrel_runtime::Result<Expr> decode_expr(const pb::ConditionExpression& e, int above) {
  const bool node = e.expr_case() != pb::ConditionExpression::kCondition &&
                    e.expr_case() != pb::ConditionExpression::EXPR_NOT_SET;
  if (node && above >= domain::kMaxConditionNesting) return invalid(domain::condition_too_deep_text());
  switch (e.expr_case()) {
    case pb::ConditionExpression::kCondition: {
      auto c = VANTREL_TRY(decode::condition(e.condition()));
      return Expr(std::move(c));
    }
    case pb::ConditionExpression::kAnd:
    case pb::ConditionExpression::kOr: {
      const auto& list =
          e.expr_case() == pb::ConditionExpression::kAnd ? e.and_().expressions() : e.or_().expressions();
      std::vector<Expr> children;
      children.reserve(static_cast<std::size_t>(list.size()));
      for (const auto& child : list) {
        auto c = decode_expr(child, above + 1);
        if (!c) return c;
        children.push_back(std::move(*c));
      }
      if (e.expr_case() == pb::ConditionExpression::kAnd) return make_and(std::move(children));
      return make_or(std::move(children));
    }
    case pb::ConditionExpression::kNot: {
      if (!e.not_().has_expression()) return required("NotExpression.expression");
      auto c = decode_expr(e.not_().expression(), above + 1);
      if (!c) return c;
      return make_not(std::move(*c));
    }
    case pb::ConditionExpression::EXPR_NOT_SET:
      break;
  }
  return required("ConditionExpression.expr");
}

void encode_expr(const Expr& e, pb::ConditionExpression* out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Condition>) {
          *out->mutable_condition() = encode::condition(n);
        } else if constexpr (std::is_same_v<T, AndExpression>) {
          auto* list = out->mutable_and_();
          for (const auto& c : n.expressions) encode_expr(c, list->add_expressions());
        } else if constexpr (std::is_same_v<T, OrExpression>) {
          auto* list = out->mutable_or_();
          for (const auto& c : n.expressions) encode_expr(c, list->add_expressions());
        } else {
          encode_expr(*n.expression, out->mutable_not_()->mutable_expression());
        }
      },
      e.kind);
}

// The rules' message; `entries`: with the entry lists, else with them left empty.
pb::Rules rules_message(const Rules& r, bool entries) {
  pb::Rules out;
  if (entries) {
    put(out.mutable_blocked_apps(), r.blocked_apps);
    put(out.mutable_blocked_websites(), r.blocked_websites);
    put(out.mutable_locked_files(), r.locked_files);
  }
  for (const auto& [k, v] : r.dns_remapping) (*out.mutable_dns_remapping())[k] = v;
  out.set_block_internet(r.internet_blocked);
  put(out.mutable_website_block_list_ids(), r.website_block_list_ids);
  put(out.mutable_app_block_list_ids(), r.app_block_list_ids);
  if (entries) put(out.mutable_dns_blocked_domains(), r.dns_blocked_domains);
  put(out.mutable_dns_block_list_ids(), r.dns_block_list_ids);
  out.set_search_engine_url_safe(r.search_engine_url_safe);
  if (entries) put(out.mutable_productive_websites(), r.productive_websites);
  put(out.mutable_productive_website_block_list_ids(), r.productive_website_block_list_ids);
  if (entries) put(out.mutable_blocked_services(), r.blocked_services);
  put(out.mutable_service_block_list_ids(), r.service_block_list_ids);
  if (entries) put(out.mutable_blocked_websites_exceptions(), r.blocked_websites_exceptions);
  if (entries) put(out.mutable_productive_apps(), r.productive_apps);
  out.set_app_whitelist_mode(r.app_whitelist_mode);
  for (const auto& o : r.blocked_app_origins) {
    auto* m = out.add_blocked_app_origins();
    m->set_raw_app_id(o.raw_app_id);
    m->set_platform(o.platform);
    m->set_device_id(o.device_id);
  }
  for (const auto& i : r.blocked_app_icons) {
    auto* m = out.add_blocked_app_icons();
    m->set_raw_app_id(i.raw_app_id);
    m->set_png(i.png);
  }
  for (const auto& i : r.website_icons) {
    auto* m = out.add_website_icons();
    m->set_host(i.host);
    m->set_png(i.png);
  }
  out.set_block_adult_content(r.block_adult_content);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace encode {

pb::Rules rules(const Rules& r) {
  return rules_message(r, true);
}

pb::Condition condition(const Condition& c) {
  pb::Condition out;
  out.set_type(static_cast<pb::ConditionType>(kind_number(c.type)));
  std::visit(
      [&](const auto& cfg) {
        using T = std::decay_t<decltype(cfg)>;
        if constexpr (std::is_same_v<T, TimeWindowCondition>) {
          out.mutable_time_window()->set_start_time(cfg.start_time);
          out.mutable_time_window()->set_end_time(cfg.end_time);
        } else if constexpr (std::is_same_v<T, LimitCondition>) {
          out.mutable_limit()->set_max_minutes(cfg.max_minutes);
        } else if constexpr (std::is_same_v<T, ProductiveTimeCondition>) {
          out.mutable_productive_time()->set_min_minutes(cfg.min_minutes);
        } else if constexpr (std::is_same_v<T, DayOfWeekCondition>) {
          put_numbers(out.mutable_day_of_week()->mutable_days(), cfg.days);
        } else if constexpr (std::is_same_v<T, DayOfMonthCondition>) {
          put_numbers(out.mutable_day_of_month()->mutable_days(), cfg.days);
        } else if constexpr (std::is_same_v<T, MonthCondition>) {
          put_numbers(out.mutable_month()->mutable_months(), cfg.months);
        } else if constexpr (std::is_same_v<T, WeekOfYearCondition>) {
          put_numbers(out.mutable_week_of_year()->mutable_weeks(), cfg.weeks);
        } else if constexpr (std::is_same_v<T, GeofenceCondition>) {
          auto* g = out.mutable_geofence();
          g->set_geofence_id(cfg.geofence_id);
          g->set_leader_device_id(cfg.leader_device_id);
          g->set_sealed_blob(cfg.sealed_blob);
          g->set_where_unsensable(cfg.where_unsensable == WhereUnsensable::DeactivateProfile
                                      ? pb::DEACTIVATE_PROFILE
                                      : pb::KEEP_BLOCKING);
        } else {
          auto* n = out.mutable_on_network();
          n->set_nickname(cfg.nickname);
          put(n->mutable_bssid_hashes(), cfg.bssid_hashes);
        }
      },
      c.config);
  return out;
}

pb::ConditionExpression expr(const Expr& e) {
  pb::ConditionExpression out;
  encode_expr(e, &out);
  return out;
}

void lock_type_to_pb(const LockType& lock, pb::Lock& out) {
  out.set_lock_type_set(true);
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, NoneLock>) {
          out.mutable_none();
        } else if constexpr (std::is_same_v<T, TimerLock>) {
          auto* m = out.mutable_timer();
          m->set_duration_seconds(l.duration_seconds);
          if (l.expires_at_unix) m->set_expires_at_unix(*l.expires_at_unix);
        } else if constexpr (std::is_same_v<T, TimeRangeLock>) {
          out.mutable_time_range()->set_start_time(l.start_time);
          out.mutable_time_range()->set_end_time(l.end_time);
        } else if constexpr (std::is_same_v<T, RandomTextLock>) {
          out.mutable_random_text()->set_length(l.length);
          out.mutable_random_text()->set_challenge(l.challenge);
        } else if constexpr (std::is_same_v<T, PasswordLock>) {
          out.mutable_password()->set_password(l.password);
        } else if constexpr (std::is_same_v<T, CodeLock>) {
          auto* m = out.mutable_code();
          encode_shape(l.unlock_code, m->mutable_unlock_code());
          if (l.ends_at_unix) m->set_ends_at_unix(*l.ends_at_unix);
          if (l.breaks != CodeLockBreaks{}) {
            auto* b = m->mutable_breaks();
            b->set_enabled(l.breaks.enabled);
            encode_shape(l.breaks.break_code, b->mutable_break_code());
            b->set_break_seconds(l.breaks.break_seconds);
            b->set_cooldown_seconds(l.breaks.cooldown_seconds);
            if (l.breaks.last_break_ended_unix) b->set_last_break_ended_unix(*l.breaks.last_break_ended_unix);
          }
          if (!emergency_is_empty(l.emergency)) encode_emergency(l.emergency, m->mutable_emergency());
        } else if constexpr (std::is_same_v<T, HoldLock>) {
          auto* m = out.mutable_hold();
          m->set_hold_seconds(l.hold_seconds);
          m->set_relock_seconds(l.relock_seconds);
          m->set_off_hold_seconds(l.off_hold_seconds);
          if (!emergency_is_empty(l.emergency)) encode_emergency(l.emergency, m->mutable_emergency());
        } else {
          static_assert(std::is_same_v<T, UnrecognisedLock>);
          out.clear_lock_type();  // the sender had a lock we cannot describe: flag only
        }
      },
      lock);
}

}  // namespace encode

namespace {

pb::Profile profile_message(const Profile& p, bool entries) {
  pb::Profile out;
  out.set_id(p.id);
  out.set_name(p.name);
  out.set_enabled(p.enabled);
  out.set_priority(p.priority);
  *out.mutable_rules() = rules_message(p.rules, entries);
  encode_expr(p.activation_condition, out.mutable_activation_condition());
  if (p.lock) encode::lock_type_to_pb(*p.lock, *out.mutable_lock());
  put(out.mutable_sync_device_ids(), p.sync_device_ids);
  if (p.youtube_suggestions_settings_json)
    out.set_youtube_suggestions_settings_json(*p.youtube_suggestions_settings_json);
  if (p.reddit_distraction_settings_json)
    out.set_reddit_distraction_settings_json(*p.reddit_distraction_settings_json);
  if (p.instagram_distraction_settings_json) {
    out.set_instagram_distraction_settings_json(*p.instagram_distraction_settings_json);
  }
  out.set_require_partner_approval(p.require_partner_approval);
  put(out.mutable_accountability_partner_user_ids(), p.accountability_partner_user_ids);
  if (p.youtube_channel_rules_json) out.set_youtube_channel_rules_json(*p.youtube_channel_rules_json);
  if (p.disabled_until_unix) out.set_disabled_until_unix(*p.disabled_until_unix);
  if (p.session) {
    auto* s = out.mutable_session();
    s->set_started_at_unix(p.session->started_at_unix);
    s->set_until_unix(p.session->until_unix);
    s->set_locked(p.session->locked);
    if (const auto* pom = std::get_if<Pomodoro>(&p.session->rhythm)) {
      s->mutable_rhythm()->mutable_pomodoro()->set_work_seconds(pom->work_seconds);
      s->mutable_rhythm()->mutable_pomodoro()->set_rest_seconds(pom->rest_seconds);
    } else {
      s->mutable_rhythm()->mutable_continuous();
    }
  }
  if (p.icon) {
    auto* i = out.mutable_icon();
    i->set_symbol(p.icon->symbol);
    i->set_color(p.icon->color);
    put(i->mutable_items(), p.icon->items);
    i->set_layout(p.icon->layout);
  }
  if (p.lock_payment) {
    auto* m = out.mutable_lock_payment();
    m->set_paid_for(
        static_cast<pb::LockPayment::PaidFor>(static_cast<std::uint32_t>(p.lock_payment->paid_for)));
    m->set_means(p.lock_payment->means);
    m->set_paid_at_unix(p.lock_payment->paid_at_unix);
    m->set_valid_until_unix(p.lock_payment->valid_until_unix);
    m->set_lock_digest(p.lock_payment->lock_digest);
    m->set_profile_id(p.lock_payment->profile_id);
  }
  return out;
}

}  // namespace

namespace encode {

pb::Profile profile(const Profile& p) {
  return profile_message(p, true);
}

pb::Profile profile_without_entries(const Profile& p) {
  return profile_message(p, false);
}

pb::BlockList block_list(const BlockList& b) {
  pb::BlockList out;
  out.set_id(b.id);
  out.set_name(b.name);
  out.set_kind(static_cast<pb::BlockListKind>(static_cast<std::uint32_t>(b.kind)));
  put(out.mutable_entries(), b.entries);
  return out;
}

namespace {

// Keys of the BlockList fields: (number << 3) | wire type.
constexpr char kIdKey = 0x0A, kNameKey = 0x12, kKindKey = 0x18, kEntryKey = 0x22;

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

void put_varint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
  out.push_back(static_cast<char>(value));
}

// An enum goes on the wire as its 32-bit value widened with its sign.
std::uint64_t kind_bits(BlockListKind kind) {
  return static_cast<std::uint64_t>(
      static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(kind))));
}

std::size_t text_size(std::string_view text) {
  return 1 + varint_size(text.size()) + text.size();
}

void put_text(std::string& out, char key, std::string_view text) {
  out.push_back(key);
  put_varint(out, text.size());
  out.append(text);
}

}  // namespace

// Fields in number order; a scalar at its default is left out, every entry is written (an empty one
// too), as the runtime writes a message without presence.
namespace {

template <class Entries>
std::size_t list_size(std::string_view id, std::string_view name, BlockListKind kind_value,
                      const Entries& entries) {
  std::size_t n = 0;
  if (!id.empty()) n += text_size(id);
  if (!name.empty()) n += text_size(name);
  if (const auto kind = kind_bits(kind_value); kind != 0) n += 1 + varint_size(kind);
  for (const auto& entry : entries) n += text_size(entry);
  return n;
}

template <class Entries>
void append_list(std::string_view id, std::string_view name, BlockListKind kind_value, const Entries& entries,
                 std::string& out) {
  out.reserve(out.size() + list_size(id, name, kind_value, entries));
  if (!id.empty()) put_text(out, kIdKey, id);
  if (!name.empty()) put_text(out, kNameKey, name);
  if (const auto kind = kind_bits(kind_value); kind != 0) {
    out.push_back(kKindKey);
    put_varint(out, kind);
  }
  for (const auto& entry : entries) put_text(out, kEntryKey, entry);
}

}  // namespace

std::size_t block_list_size(const BlockList& b) {
  return list_size(b.id, b.name, b.kind, b.entries);
}

void append_block_list(const BlockList& b, std::string& out) {
  append_list(b.id, b.name, b.kind, b.entries, out);
}

std::size_t block_list_size(std::string_view id, std::string_view name, BlockListKind kind,
                            std::span<const std::string_view> entries) {
  return list_size(id, name, kind, entries);
}

void append_block_list(std::string_view id, std::string_view name, BlockListKind kind,
                       std::span<const std::string_view> entries, std::string& out) {
  append_list(id, name, kind, entries, out);
}

// ---------------------------------------------------------------------------------------------
// The list answer, spliced.

namespace {

// The entry lists of the rules by their field numbers, in number order.
struct RuleList {
  std::uint32_t number;
  EntryList Rules::*list;
};
constexpr RuleList kRuleLists[] = {
    {pb::Rules::kBlockedAppsFieldNumber, &Rules::blocked_apps},
    {pb::Rules::kBlockedWebsitesFieldNumber, &Rules::blocked_websites},
    {pb::Rules::kLockedFilesFieldNumber, &Rules::locked_files},
    {pb::Rules::kDnsBlockedDomainsFieldNumber, &Rules::dns_blocked_domains},
    {pb::Rules::kProductiveWebsitesFieldNumber, &Rules::productive_websites},
    {pb::Rules::kBlockedServicesFieldNumber, &Rules::blocked_services},
    {pb::Rules::kBlockedWebsitesExceptionsFieldNumber, &Rules::blocked_websites_exceptions},
    {pb::Rules::kProductiveAppsFieldNumber, &Rules::productive_apps},
};
constexpr std::size_t kRuleListCount = std::size(kRuleLists);
// Each key of two bytes at most, as a piece keeps it.
static_assert(std::ranges::all_of(kRuleLists, [](const RuleList& l) { return l.number < 2048; }));

constexpr std::uint32_t kRulesField = pb::Profile::kRulesFieldNumber;

constexpr std::uint64_t delimited_key(std::uint32_t number) {
  return (static_cast<std::uint64_t>(number) << 3) | 2;
}

// An entry's bytes under a key of `key_size` bytes.
std::size_t entry_size(std::string_view entry, std::size_t key_size) {
  return key_size + varint_size(entry.size()) + entry.size();
}

std::size_t entries_size(const EntryList& list, std::size_t key_size) {
  std::size_t n = 0;
  for (const std::string_view entry : list) n += entry_size(entry, key_size);
  return n;
}

// One field of a message in its binary form: its number and where its bytes (key included) lie.
struct Field {
  std::uint32_t number = 0, wire = 0;
  std::size_t begin = 0, end = 0;
  std::string_view value;  // a length-delimited field's contents
};

// Reads the field at `at` of `bytes`; false when the bytes there are not a whole field (groups,
// which no message here has, count as not well formed).
bool read_field(std::string_view bytes, std::size_t at, Field& out) {
  const auto* const start = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* p = start + at;
  const auto* const end = start + bytes.size();
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const std::uint8_t byte = *p++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  std::uint64_t key = 0, value = 0;
  if (!varint(key) || key > 0xFFFFFFFFu || (key >> 3) == 0) return false;
  out.begin = at;
  out.number = static_cast<std::uint32_t>(key >> 3);
  out.wire = static_cast<std::uint32_t>(key & 7);
  out.value = {};
  switch (key & 7) {
    case 0:
      if (!varint(value)) return false;
      break;
    case 1:
    case 5: {
      const std::size_t width = (key & 7) == 1 ? 8 : 4;
      if (static_cast<std::size_t>(end - p) < width) return false;
      p += width;
      break;
    }
    case 2:
      if (!varint(value) || value > static_cast<std::uint64_t>(end - p)) return false;
      out.value = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(value));
      p += value;
      break;
    default:
      return false;
  }
  out.end = static_cast<std::size_t>(p - start);
  return true;
}

char* put_varint_at(char* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7F) | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

char* put_entries(const EntryList& list, const char* key, std::size_t key_size, std::size_t from,
                  std::size_t to, char* out) {
  for (std::size_t i = from; i < to; ++i) {
    const std::string_view entry = list[i];
    std::memcpy(out, key, key_size);
    out += key_size;
    out = put_varint_at(out, entry.size());
    if (!entry.empty()) std::memcpy(out, entry.data(), entry.size());
    out += entry.size();
  }
  return out;
}

// A list answer this long is written into memory asked for in large pages while it is written: tens
// of megabytes of fresh memory are otherwise thousands of page faults, each zeroing one small page,
// and cost as much as writing the bytes.
constexpr std::size_t kLargePagesFrom = 8u << 20;

// The pages of `[data, data + size)` taken in large pages (where the system offers them on request)
// while this lives; after it, the range asks for small pages again, so that the memory, once freed
// into the allocator's heap, does not grow into large pages on its next use.
class LargePages {
 public:
  LargePages(char* data, std::size_t size) {
    if (size < kLargePagesFrom) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin) return;
    start_ = reinterpret_cast<void*>(begin);
    length_ = end - begin;
    if (::madvise(start_, length_, MADV_HUGEPAGE) != 0) length_ = 0;
  }
  ~LargePages() {
    if (length_ > 0) ::madvise(start_, length_, MADV_NOHUGEPAGE);
  }
  LargePages(const LargePages&) = delete;
  LargePages& operator=(const LargePages&) = delete;

 private:
  void* start_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

ProfileListForm::ProfileListForm(std::uint32_t field_number) : field_number_(field_number) {}

void ProfileListForm::close_literal() {
  if (literals_.size() == open_literal_) return;
  if (!pieces_.empty() && !pieces_.back().list && pieces_.back().to == open_literal_) {
    pieces_.back().to = literals_.size();  // the bytes go on from the piece before
    pieces_.back().size = pieces_.back().to - pieces_.back().from;
    open_literal_ = literals_.size();
    return;
  }
  Piece piece;
  piece.from = open_literal_;
  piece.to = literals_.size();
  piece.size = piece.to - piece.from;
  pieces_.push_back(piece);
  open_literal_ = literals_.size();
}

void ProfileListForm::add_list(const EntryList& list, std::uint32_t number, std::size_t size) {
  if (list.empty()) return;
  close_literal();
  Piece piece;
  piece.list = &list;
  piece.from = 0;
  piece.to = list.size();
  piece.size = size;
  piece.key_size = static_cast<std::uint8_t>(put_varint_at(piece.key, delimited_key(number)) - piece.key);
  pieces_.push_back(piece);
}

bool ProfileListForm::add(std::string_view rest, const Rules& rules) {
  // The lists' sizes, and where the rules' field lies in `rest` (or where it goes when it is absent).
  std::size_t list_sizes[kRuleListCount];
  std::size_t lists_size = 0;
  for (std::size_t i = 0; i < kRuleListCount; ++i) {
    list_sizes[i] = entries_size(rules.*kRuleLists[i].list, varint_size(delimited_key(kRuleLists[i].number)));
    lists_size += list_sizes[i];
  }
  Field rules_field;
  bool has_rules = false;
  std::size_t rules_begin = rest.size(), rules_end = rest.size();
  for (std::size_t at = 0; at < rest.size();) {
    Field f;
    if (!read_field(rest, at, f)) return false;
    if (f.number == kRulesField && f.wire == 2 && !has_rules) {
      rules_field = f;
      has_rules = true;
      rules_begin = f.begin;
      rules_end = f.end;
    } else if (f.number > kRulesField && !has_rules && rules_begin == rest.size()) {
      rules_begin = rules_end = f.begin;
    }
    at = f.end;
  }
  // Every field of the rules' contents, checked before anything is added.
  std::vector<Field> rule_fields;
  for (std::size_t at = 0; at < rules_field.value.size();) {
    Field f;
    if (!read_field(rules_field.value, at, f)) return false;
    rule_fields.push_back(f);
    at = f.end;
  }
  const bool rules_written = has_rules || lists_size > 0;
  const std::size_t rules_length = rules_field.value.size() + lists_size;
  const std::size_t profile_length =
      rest.size() - (rules_end - rules_begin) +
      (rules_written ? varint_size(delimited_key(kRulesField)) + varint_size(rules_length) + rules_length
                     : 0);

  const std::size_t size_before = size_;
  std::string key_bytes;
  put_varint(key_bytes, delimited_key(field_number_));
  literals_ += key_bytes;
  put_varint(literals_, profile_length);
  literals_.append(rest.substr(0, rules_begin));
  if (rules_written) {
    put_varint(literals_, delimited_key(kRulesField));
    put_varint(literals_, rules_length);
    std::size_t next_list = 0;
    auto lists_below = [&](std::uint32_t number) {
      for (; next_list < kRuleListCount && kRuleLists[next_list].number < number; ++next_list)
        add_list(rules.*kRuleLists[next_list].list, kRuleLists[next_list].number, list_sizes[next_list]);
    };
    for (const Field& f : rule_fields) {
      lists_below(f.number);
      literals_.append(rules_field.value.substr(f.begin, f.end - f.begin));
    }
    lists_below(0xFFFFFFFFu);
  }
  literals_.append(rest.substr(rules_end));
  close_literal();
  size_ = size_before + key_bytes.size() + varint_size(profile_length) + profile_length;
  ++profiles_;
  return true;
}

void ProfileListForm::append(ProfileListForm&& other) {
  const std::size_t shift = literals_.size();
  literals_ += other.literals_;
  pieces_.reserve(pieces_.size() + other.pieces_.size());
  for (Piece piece : other.pieces_) {
    if (!piece.list) {
      piece.from += shift;
      piece.to += shift;
    }
    pieces_.push_back(piece);
  }
  open_literal_ = literals_.size();
  size_ += other.size_;
  profiles_ += other.profiles_;
  other = ProfileListForm(other.field_number_);
}

ProfileListForm::Cut ProfileListForm::cut_near(std::size_t target) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (at + piece.size <= target) {
      at += piece.size;
      continue;
    }
    if (!piece.list) return Cut{i, 0, at};
    std::size_t entry = piece.from;
    for (; entry < piece.to; ++entry) {
      const std::size_t n = entry_size((*piece.list)[entry], piece.key_size);
      if (at + n > target) break;
      at += n;
    }
    return Cut{i, entry, at};
  }
  return Cut{pieces_.size(), 0, at};
}

void ProfileListForm::write_between(const Cut& from, const Cut& to, char* out) const {
  for (std::size_t i = from.piece; i <= to.piece && i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    if (!piece.list) {
      if (i == to.piece) break;
      std::memcpy(out, literals_.data() + piece.from, piece.size);
      out += piece.size;
      continue;
    }
    const std::size_t first = i == from.piece ? from.entry : piece.from;
    const std::size_t last = i == to.piece ? to.entry : piece.to;
    out = put_entries(*piece.list, piece.key, piece.key_size, first, last, out);
  }
}

std::string ProfileListForm::write(std::size_t parts) const {
  std::string out;
  if (size_ == 0) return out;
  parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(1, size_));
  std::vector<Cut> cuts;
  cuts.reserve(parts + 1);
  cuts.push_back(Cut{});
  for (std::size_t k = 1; k < parts; ++k) cuts.push_back(cut_near(size_ / parts * k));
  cuts.push_back(Cut{pieces_.size(), 0, size_});
  // Sized without being filled: every byte is written below, each by one part.
  out.resize_and_overwrite(size_, [](char*, std::size_t n) { return n; });
  char* const buffer = out.data();
  const LargePages large_pages(buffer, size_);
  std::vector<std::future<void>> others;
  others.reserve(parts);
  for (std::size_t k = 1; k < parts; ++k) {
    if (cuts[k].at == cuts[k + 1].at) continue;
    auto part = [this, &cuts, buffer, k] { write_between(cuts[k], cuts[k + 1], buffer + cuts[k].at); };
    try {
      others.push_back(std::async(std::launch::async, part));
    } catch (const std::system_error&) {
      part();  // no thread to be had: this one writes the part
    }
  }
  write_between(cuts[0], cuts[1], buffer);
  for (auto& other : others) other.get();
  return out;
}

}  // namespace encode

// ---------------------------------------------------------------------------------------------

namespace decode {

Rules rules(const pb::Rules& r) {
  Rules out;
  out.blocked_apps = entries(r.blocked_apps());
  out.blocked_websites = entries(r.blocked_websites());
  out.internet_blocked = r.block_internet();
  out.locked_files = entries(r.locked_files());
  for (const auto& [k, v] : r.dns_remapping()) out.dns_remapping.emplace(k, v);
  out.website_block_list_ids = strings(r.website_block_list_ids());
  out.app_block_list_ids = strings(r.app_block_list_ids());
  out.dns_blocked_domains = entries(r.dns_blocked_domains());
  out.dns_block_list_ids = strings(r.dns_block_list_ids());
  out.app_whitelist_mode = r.app_whitelist_mode();
  out.search_engine_url_safe = r.search_engine_url_safe();
  out.productive_websites = entries(r.productive_websites());
  out.productive_website_block_list_ids = strings(r.productive_website_block_list_ids());
  out.productive_apps = entries(r.productive_apps());
  out.blocked_services = entries(r.blocked_services());
  out.service_block_list_ids = strings(r.service_block_list_ids());
  out.blocked_websites_exceptions = entries(r.blocked_websites_exceptions());
  for (const auto& o : r.blocked_app_origins())
    out.blocked_app_origins.push_back({o.raw_app_id(), o.platform(), o.device_id()});
  for (const auto& i : r.blocked_app_icons()) out.blocked_app_icons.push_back({i.raw_app_id(), i.png()});
  for (const auto& i : r.website_icons()) out.website_icons.push_back({i.host(), i.png()});
  out.block_adult_content = r.block_adult_content();
  return out;
}

vantrel_runtime::Result<Condition> condition(const pb::Condition& c) {
  const int type = static_cast<int>(c.type());
  if (type != 0 && (type < 2 || type > 10)) return invalid("Invalid ConditionType");
  Condition out;
  out.type = static_cast<ConditionType>(type);
  switch (c.config_case()) {
    case pb::Condition::kTimeWindow:
      out.config = TimeWindowCondition{c.time_window().start_time(), c.time_window().end_time()};
      break;
    case pb::Condition::kLimit:
      out.config = LimitCondition{c.limit().max_minutes()};
      break;
    case pb::Condition::kProductiveTime:
      out.config = ProductiveTimeCondition{c.productive_time().min_minutes()};
      break;
    case pb::Condition::kDayOfWeek:
      out.config = DayOfWeekCondition{numbers(c.day_of_week().days())};
      break;
    case pb::Condition::kDayOfMonth:
      out.config = DayOfMonthCondition{numbers(c.day_of_month().days())};
      break;
    case pb::Condition::kMonth:
      out.config = MonthCondition{numbers(c.month().months())};
      break;
    case pb::Condition::kWeekOfYear:
      out.config = WeekOfYearCondition{numbers(c.week_of_year().weeks())};
      break;
    case pb::Condition::kGeofence: {
      const auto& g = c.geofence();
      out.config =
          GeofenceCondition{g.geofence_id(), g.leader_device_id(), g.sealed_blob(),
                            static_cast<int>(g.where_unsensable()) == 1 ? WhereUnsensable::DeactivateProfile
                                                                        : WhereUnsensable::KeepBlocking};
      break;
    }
    case pb::Condition::kOnNetwork:
      out.config = OnNetworkCondition{c.on_network().nickname(), strings(c.on_network().bssid_hashes())};
      break;
    case pb::Condition::CONFIG_NOT_SET:
      return required("Condition.config");
  }
  return out;
}

vantrel_runtime::Result<Expr> expr(const pb::ConditionExpression& e) {
  return decode_expr(e, 0);
}

LockType lock_type_from_pb(const pb::Lock& lock) {
  switch (lock.lock_type_case()) {
    case pb::Lock::kNone:
    case pb::Lock::kRestart:
      return NoneLock{};
    case pb::Lock::kTimer: {
      TimerLock t{lock.timer().duration_seconds(), std::nullopt};
      if (lock.timer().has_expires_at_unix()) t.expires_at_unix = lock.timer().expires_at_unix();
      return t;
    }
    case pb::Lock::kTimeRange:
      return TimeRangeLock{lock.time_range().start_time(), lock.time_range().end_time()};
    case pb::Lock::kRandomText:
      return RandomTextLock{lock.random_text().length(), lock.random_text().challenge()};
    case pb::Lock::kPassword:
      return PasswordLock{lock.password().password()};
    case pb::Lock::kCode: {
      const auto& m = lock.code();
      CodeLock c;
      if (m.has_unlock_code()) c.unlock_code = decode_shape(m.unlock_code());
      if (m.has_ends_at_unix()) c.ends_at_unix = m.ends_at_unix();
      if (m.has_breaks()) {
        const auto& b = m.breaks();
        c.breaks.enabled = b.enabled();
        if (b.has_break_code()) c.breaks.break_code = decode_shape(b.break_code());
        c.breaks.break_seconds = b.break_seconds();
        c.breaks.cooldown_seconds = b.cooldown_seconds();
        if (b.has_last_break_ended_unix()) c.breaks.last_break_ended_unix = b.last_break_ended_unix();
      }
      if (m.has_emergency()) c.emergency = decode_emergency(m.emergency());
      return c;
    }
    case pb::Lock::kHold: {
      const auto& m = lock.hold();
      HoldLock h{m.hold_seconds(), m.relock_seconds(), m.off_hold_seconds(), {}};
      if (m.has_emergency()) h.emergency = decode_emergency(m.emergency());
      return h;
    }
    case pb::Lock::LOCK_TYPE_NOT_SET:
      break;
  }
  return UnrecognisedLock{};
}

std::optional<LockType> lock_from_pb(const pb::Lock* lock) {
  if (lock == nullptr) return std::nullopt;
  if (lock->lock_type_case() == pb::Lock::LOCK_TYPE_NOT_SET) {
    if (lock->lock_type_set()) return LockType{UnrecognisedLock{}};
    return std::nullopt;
  }
  return lock_type_from_pb(*lock);
}

vantrel_runtime::Result<Profile> profile(const pb::Profile& p) {
  if (!p.has_rules()) return required("Profile.rules");
  Profile out;
  out.rules = rules(p.rules());
  if (!p.has_activation_condition()) return required("Profile.activation_condition");
  auto e = VANTREL_TRY(expr(p.activation_condition()));
  out.activation_condition = std::move(e);
  out.lock = lock_from_pb(p.has_lock() ? &p.lock() : nullptr);
  if (p.has_disabled_until_unix() && p.disabled_until_unix() != 0)
    out.disabled_until_unix = p.disabled_until_unix();
  if (p.has_session() && p.session().until_unix() != 0) {
    const auto& s = p.session();
    Session session{s.started_at_unix(), s.until_unix(), s.locked(), Continuous{}};
    if (s.has_rhythm() && s.rhythm().kind_case() == pb::Rhythm::kPomodoro) {
      session.rhythm = Pomodoro{s.rhythm().pomodoro().work_seconds(), s.rhythm().pomodoro().rest_seconds()};
    }
    out.session = std::move(session);
  }
  if (p.has_icon() && !p.icon().symbol().empty()) {
    const auto& i = p.icon();
    out.icon = ProfileIcon{i.symbol(), i.color(), strings(i.items()), i.layout()};
  }
  out.id = p.id();
  out.name = p.name();
  out.enabled = p.enabled();
  out.priority = p.priority();
  out.sync_device_ids = strings(p.sync_device_ids());
  if (p.has_youtube_suggestions_settings_json())
    out.youtube_suggestions_settings_json = p.youtube_suggestions_settings_json();
  if (p.has_reddit_distraction_settings_json())
    out.reddit_distraction_settings_json = p.reddit_distraction_settings_json();
  if (p.has_instagram_distraction_settings_json()) {
    out.instagram_distraction_settings_json = p.instagram_distraction_settings_json();
  }
  if (p.has_youtube_channel_rules_json()) out.youtube_channel_rules_json = p.youtube_channel_rules_json();
  out.require_partner_approval = p.require_partner_approval();
  out.accountability_partner_user_ids = strings(p.accountability_partner_user_ids());
  // A payment of a kind this build does not know pays for nothing here.
  if (p.has_lock_payment() && (p.lock_payment().paid_for() == pb::LockPayment::PAID_FOR_EDIT ||
                               p.lock_payment().paid_for() == pb::LockPayment::PAID_FOR_TURN_OFF)) {
    const auto& m = p.lock_payment();
    out.lock_payment = LockPayment{static_cast<PaidFor>(static_cast<std::uint32_t>(m.paid_for())),
                                   m.means(),
                                   m.paid_at_unix(),
                                   m.valid_until_unix(),
                                   m.lock_digest(),
                                   m.profile_id()};
  }
  return out;
}

vantrel_runtime::Result<BlockList> block_list(const pb::BlockList& b) {
  const int kind = static_cast<int>(b.kind());
  if (kind <= 0 || kind > 4) {
    return invalid("BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)");
  }
  return BlockList{b.id(), b.name(), static_cast<BlockListKind>(kind), entries(b.entries())};
}

vantrel_runtime::Result<BlockList> block_list(pb::BlockList&& b) {
  const int kind = static_cast<int>(b.kind());
  if (kind <= 0 || kind > 4) {
    return invalid("BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)");
  }
  BlockList out{
      std::move(*b.mutable_id()), std::move(*b.mutable_name()), static_cast<BlockListKind>(kind), {}};
  out.entries = entries(b.entries());
  return out;
}

vantrel_runtime::Result<BlockListKind> block_list_kind(std::int32_t kind) {
  if (kind <= 0 || kind > 4) {
    return invalid("BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)");
  }
  return static_cast<BlockListKind>(kind);
}

vantrel_runtime::Result<BlockList> block_list(BlockListFields&& b) {
  auto kind = VANTREL_TRY(block_list_kind(b.kind));
  return BlockList{std::move(b.id), std::move(b.name), kind, std::move(b.entries)};
}

namespace {

enum Wire : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kGroupStart = 3,
  kGroupEnd = 4,
  kFixed32 = 5
};

// Reads the binary form in place, field by field. Every read checks the bytes it needs are there.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool done() const { return p_ == end_; }

  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool key(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (!varint(k) || k > 0xFFFFFFFFu || (k >> 3) == 0) return false;
    field = static_cast<std::uint32_t>(k >> 3);
    wire = static_cast<std::uint32_t>(k & 7);
    return true;
  }

  bool delimited(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(n) || n > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  // Skips the value of a field read with `key`; a group to its matching end, at most `depth` deep.
  bool skip(std::uint32_t field, std::uint32_t wire, int depth = 100) {
    std::uint64_t ignored = 0;
    std::string_view ignored_bytes;
    switch (wire) {
      case kVarint:
        return varint(ignored);
      case kFixed64:
        return advance(8);
      case kFixed32:
        return advance(4);
      case kDelimited:
        return delimited(ignored_bytes);
      case kGroupStart:
        if (depth == 0) return false;
        for (;;) {
          std::uint32_t f = 0, w = 0;
          if (!key(f, w)) return false;
          if (w == kGroupEnd) return f == field;
          if (!skip(f, w, depth - 1)) return false;
        }
      default:
        return false;
    }
  }

 private:
  bool advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// An enum value as the runtime keeps it: the low 32 bits of the varint.
std::int32_t enum_value(std::uint64_t bits) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// How many times field `number` appears as a length-delimited value at the top of `bytes`.
std::size_t count_delimited(std::string_view bytes, std::uint32_t number) {
  WireReader r(bytes);
  std::size_t n = 0;
  std::uint32_t field = 0, wire = 0;
  while (!r.done() && r.key(field, wire) && r.skip(field, wire))
    if (field == number && wire == kDelimited) ++n;
  return n;
}

std::unexpected<vantrel_runtime::Error> not_well_formed(std::string_view message) {
  return std::unexpected(core_error::decode_failed("invalid " + std::string(message) + " encoding"));
}

// Merges one BlockList value into `into` (its texts strings of their own, or views into `bytes`).
template <class Fields>
bool read_block_list(std::string_view bytes, Fields& into) {
  into.entries.reserve(into.entries.size() + count_delimited(bytes, 4));
  WireReader r(bytes);
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.key(field, wire)) return false;
    std::string_view text;
    std::uint64_t bits = 0;
    if (wire == kDelimited && field >= 1 && field <= 4 && field != 3) {
      if (!r.delimited(text)) return false;
      if (field == 1) into.id = text;
      if (field == 2) into.name = text;
      if (field == 4) into.entries.emplace_back(text);
    } else if (wire == kVarint && field == 3) {
      if (!r.varint(bits)) return false;
      into.kind = enum_value(bits);
    } else if (!r.skip(field, wire)) {
      return false;
    }
  }
  return true;
}

}  // namespace

vantrel_runtime::Result<CreateBlockListFields> create_block_list_request(std::string_view bytes) {
  CreateBlockListFields out;
  out.entries.reserve(count_delimited(bytes, 3));
  WireReader r(bytes);
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.key(field, wire)) return not_well_formed("CreateBlockListRequest");
    std::string_view text;
    std::uint64_t bits = 0;
    bool ok = true;
    if (wire == kDelimited && (field == 1 || field == 3)) {
      ok = r.delimited(text);
      if (ok && field == 1) out.name.assign(text);
      if (ok && field == 3) out.entries.emplace_back(text);
    } else if (wire == kVarint && field == 2) {
      ok = r.varint(bits);
      out.kind = enum_value(bits);
    } else {
      ok = r.skip(field, wire);
    }
    if (!ok) return not_well_formed("CreateBlockListRequest");
  }
  return out;
}

namespace {

template <class Fields>
vantrel_runtime::Result<Fields> read_update_request(std::string_view bytes) {
  Fields out;
  WireReader r(bytes);
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.key(field, wire)) return not_well_formed("UpdateBlockListRequest");
    std::string_view list;
    bool ok = true;
    if (wire == kDelimited && field == 1) {
      ok = r.delimited(list);
      if (ok) {
        if (!out.list) out.list.emplace();
        ok = read_block_list(list, *out.list);
      }
    } else {
      ok = r.skip(field, wire);
    }
    if (!ok) return not_well_formed("UpdateBlockListRequest");
  }
  return out;
}

}  // namespace

vantrel_runtime::Result<UpdateBlockListFields> update_block_list_request(std::string_view bytes) {
  return read_update_request<UpdateBlockListFields>(bytes);
}

vantrel_runtime::Result<UpdateBlockListFieldViews> update_block_list_request_views(std::string_view bytes) {
  return read_update_request<UpdateBlockListFieldViews>(bytes);
}

namespace {

constexpr std::uint8_t kListKey = 0x0A;  // field 1 of both the request and the response, delimited
constexpr std::uint8_t kOwnIdKey = 0x0A, kOwnNameKey = 0x12, kOwnKindKey = 0x18, kOwnEntryKey = 0x22;

// A length in its shortest form (at most five bytes, as the runtime reads one) that fits in what is
// left; `p` is moved past it.
bool shortest_length(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& length) {
  std::size_t value = 0;
  for (int i = 0; i < 5 && p != end; ++i) {
    const std::uint8_t byte = *p++;
    value |= static_cast<std::size_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i != 0 && byte == 0) return false;  // padded
      length = value;
      return value <= static_cast<std::size_t>(end - p);
    }
  }
  return false;
}

// Whether every byte is below 0x80, eight at a time.
bool all_ascii(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t seen = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    seen |= word;
  }
  for (; p != end; ++p) seen |= *p;
  return (seen & kHighBits) == 0;
}

// A text field's value after its key: in view, valid UTF-8 (known to be when the whole list is ASCII).
bool own_text(const std::uint8_t*& p, const std::uint8_t* end, std::string_view& out, bool ascii) {
  std::size_t length = 0;
  if (!shortest_length(p, end, length)) return false;
  out = std::string_view(reinterpret_cast<const char*>(p), length);
  p += length;
  return ascii || vantrel_runtime::is_valid_utf8(out);
}

}  // namespace

std::optional<UpdateBlockListFieldViews> update_block_list_request_in_own_form(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  std::size_t length = 0;
  if (p == end || *p++ != kListKey || !shortest_length(p, end, length) ||
      length != static_cast<std::size_t>(end - p))
    return std::nullopt;
  // A list of ASCII bytes alone (keys, short lengths and texts) holds only valid UTF-8: its texts are
  // not looked at one by one.
  const bool ascii = all_ascii(p, end);
  BlockListFieldViews list;
  // Most entries take more than 16 bytes with their key and length; a list of shorter ones grows.
  list.entries.reserve(length / 16 + 1);
  // A text at its default is left out, as the writer leaves it out; the kind likewise.
  auto optional_text = [&](std::uint8_t key, std::string_view& out) {
    if (p == end || *p != key) return true;
    ++p;
    return own_text(p, end, out, ascii) && !out.empty();
  };
  if (!optional_text(kOwnIdKey, list.id) || !optional_text(kOwnNameKey, list.name)) return std::nullopt;
  if (p != end && *p == kOwnKindKey) {
    if (++p == end || *p < 1 || *p > 4) return std::nullopt;
    list.kind = *p++;
  }
  while (p != end) {
    std::string_view entry;
    if (*p++ != kOwnEntryKey || !own_text(p, end, entry, ascii)) return std::nullopt;
    list.entries.push_back(entry);
  }
  UpdateBlockListFieldViews out;
  out.list = std::move(list);
  return out;
}

vantrel_runtime::Result<Profile> profile_from_bytes(std::string_view bytes) {
  pb::Profile m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(core_error::decode_failed("invalid Profile encoding"));
  }
  return profile(m);
}

vantrel_runtime::Result<BlockList> block_list_from_bytes(std::string_view bytes) {
  pb::BlockList m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(core_error::decode_failed("invalid BlockList encoding"));
  }
  return block_list(m);
}

}  // namespace decode
}  // namespace vantrel_core
