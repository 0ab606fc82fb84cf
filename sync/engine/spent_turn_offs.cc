#include "sync/engine/spent_turn_offs.h"

#include <fstream>
#include <system_error>

#include "core/locks/paid_edit.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/stream_read.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_sync::engine {

namespace {

namespace domain = vantrel_core::domain;
namespace paid_edit = vantrel_core::paid_edit;
namespace durable_file = vantrel_daemon_shared::durable_file;
using vantrel_core::saturating_add;
using vantrel_runtime::Json;

constexpr std::string_view kTarget = "vantrel_sync::engine";
constexpr std::uint64_t kVersion = 1;

// Every field of the record: two records are one when they would pay alike.
std::string key_of(const domain::LockPayment& p) {
  const Json form = {{"paid_for", p.paid_for == domain::PaidFor::TurnOff ? "turn_off" : "edit"},
                     {"means", p.means},
                     {"paid_at_unix", p.paid_at_unix},
                     {"valid_until_unix", p.valid_until_unix},
                     {"lock_digest", p.lock_digest},
                     {"profile_id", p.profile_id}};
  return vantrel_runtime::sha256_hex(form.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The file's entries; an error text when it is not the form this build writes.
vantrel_runtime::Result<std::pair<std::map<std::string, std::uint64_t>, std::uint64_t>> parse(
    std::string_view text) {
  auto bad = [](std::string why) { return std::unexpected(vantrel_runtime::Error{std::move(why)}); };
  auto doc = vantrel_runtime::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) return bad("not an object");
  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != kVersion)
    return bad("unknown version");
  std::uint64_t closed_through = 0;
  if (const auto c = doc->find("closed_through_unix"); c != doc->end()) {
    if (!c->is_number_unsigned()) return bad("invalid closed_through_unix");
    closed_through = c->get<std::uint64_t>();
  }
  const auto list = doc->find("spent");
  if (list == doc->end() || !list->is_array()) return bad("missing field `spent`");
  std::map<std::string, std::uint64_t> spent;
  for (const auto& e : *list) {
    if (!e.is_object() || e.size() != 2) return bad("invalid entry");
    const auto record = e.find("record");
    const auto until = e.find("valid_until_unix");
    if (record == e.end() || !record->is_string() || record->get_ref<const std::string&>().size() != 64 ||
        until == e.end() || !until->is_number_unsigned())
      return bad("invalid entry");
    spent.insert_or_assign(record->get<std::string>(), until->get<std::uint64_t>());
  }
  return std::make_pair(std::move(spent), closed_through);
}

}  // namespace

SpentTurnOffs SpentTurnOffs::load(const std::filesystem::path& path, std::uint64_t now) {
  SpentTurnOffs out;
  out.path_ = path;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return out;
  std::optional<std::string> problem;
  if (!std::filesystem::is_regular_file(status)) {
    problem = "not a regular file";
  } else {
    std::ifstream in(path, std::ios::binary);
    auto text = in ? vantrel_runtime::read_rest(in, kMaxSpentTurnOffsBytes) : std::nullopt;
    if (!text) {
      problem = "unreadable or larger than this build writes";
    } else if (auto parsed = parse(*text); !parsed) {
      problem = parsed.error().message;
    } else {
      out.spent_ = std::move(parsed->first);
      out.closed_through_unix_ = parsed->second;
      out.expire(now);
      return out;
    }
  }
  // What it held is lost: every record stamped until now may have been in it.
  out.closed_through_unix_ = saturating_add(now, paid_edit::kPaymentClockSkewSeconds);
  out.changed_ = true;
  auto aside = path;
  aside += ".unreadable";
  std::filesystem::rename(path, aside, ec);
  VLOG_WARN(kTarget,
            "cloud_sync: the memory of used turn-off records could not be read; every turn-off record "
            "stamped until now counts as used here until its window has closed",
            {"file", path.string()}, {"problem", *problem},
            {"set_aside", ec ? "failed: " + ec.message() : aside.string()});
  return out;
}

bool SpentTurnOffs::spent(const domain::LockPayment& payment) const {
  if (payment.paid_for != domain::PaidFor::TurnOff) return false;
  if (closed_through_unix_ != 0 && payment.paid_at_unix <= closed_through_unix_) return true;
  return spent_.contains(key_of(payment));
}

void SpentTurnOffs::note(const domain::LockPayment& payment, std::uint64_t now) {
  if (payment.paid_for != domain::PaidFor::TurnOff) return;
  // A record whose window cannot count here any more pays nothing anyway; one stamped further ahead
  // than a clock may run is kept until the end it names.
  if (saturating_add(now, paid_edit::kPaymentClockSkewSeconds) >= payment.valid_until_unix) return;
  if (spent_.try_emplace(key_of(payment), payment.valid_until_unix).second) changed_ = true;
}

void SpentTurnOffs::expire(std::uint64_t now) {
  const std::uint64_t seen = saturating_add(now, paid_edit::kPaymentClockSkewSeconds);
  const std::size_t dropped =
      std::erase_if(spent_, [seen](const auto& entry) { return seen >= entry.second; });
  if (dropped != 0) changed_ = true;
  if (closed_through_unix_ != 0 && seen >= saturating_add(closed_through_unix_, paid_edit::kPassSeconds)) {
    closed_through_unix_ = 0;
    changed_ = true;
  }
}

vantrel_runtime::Result<void> SpentTurnOffs::save_if_changed() {
  if (!changed_ || path_.empty()) return {};
  Json list = Json::array();
  for (const auto& [record, until] : spent_)
    list.push_back({{"record", record}, {"valid_until_unix", until}});
  Json doc = {{"version", kVersion}, {"spent", std::move(list)}};
  if (closed_through_unix_ != 0) doc["closed_through_unix"] = closed_through_unix_;
  auto staged = path_;
  staged += ".tmp";
  if (auto written = durable_file::replace(path_, staged, doc.dump()); !written)
    return std::unexpected(
        vantrel_runtime::Error{std::string(kSpentTurnOffsFile) + ": " + written.error().message});
  changed_ = false;
  return {};
}

}  // namespace vantrel_sync::engine
