#include "daemon/backend/alerts/disguise_reports.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <variant>

#include "daemon/backend/enforcement_plan.h"
#include "shared/daemon_shared/private_file.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::disguise_reports {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::disguise_reports";
using vantrel_runtime::Json;
using vantrel_runtime::ObjectReader;
using vantrel_runtime::Result;
namespace pb = ::vantrel_daemon_protobuf;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}
std::int64_t hour_of(std::int64_t ms) {
  return floor_div(ms, static_cast<std::int64_t>(kHourMs));
}

std::int64_t saturating_mul_1000(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  return seconds >= kMax ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(seconds) * 1000;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

bool is_punct(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

Result<QueuedReport> read_report(const Json& v) {
  ObjectReader r(v, "struct QueuedReport");
  QueuedReport q;
  q.pattern = r.required<std::string>("pattern");
  q.app_name = r.required<std::string>("app_name");
  q.disguised_name = r.required<std::string>("disguised_name");
  q.first_at_ms = r.required<std::int64_t>("first_at_ms");
  q.last_at_ms = r.required<std::int64_t>("last_at_ms");
  q.count = r.required<std::uint32_t>("count");
  q.profile_ids = r.maybe<std::vector<std::string>>("profile_ids");
  q.not_before_ms = r.with_default<std::int64_t>("not_before_ms", 0);
  q.failures = r.with_default<std::uint32_t>("failures", 0);
  return r.finish(std::move(q));
}

}  // namespace

std::string encode_queue(const std::vector<QueuedReport>& reports) {
  std::string out = "{\"version\":" + std::to_string(kQueueVersion) + ",\"reports\":[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& q = reports[i];
    if (i) out += ',';
    out += "{\"pattern\":" + vantrel_runtime::dump_json(Json(q.pattern));
    out += ",\"app_name\":" + vantrel_runtime::dump_json(Json(q.app_name));
    out += ",\"disguised_name\":" + vantrel_runtime::dump_json(Json(q.disguised_name));
    out += ",\"first_at_ms\":" + std::to_string(q.first_at_ms);
    out += ",\"last_at_ms\":" + std::to_string(q.last_at_ms);
    out += ",\"count\":" + std::to_string(q.count);
    out += ",\"profile_ids\":" + (q.profile_ids ? vantrel_runtime::dump_json(Json(*q.profile_ids)) : "null");
    out += ",\"not_before_ms\":" + std::to_string(q.not_before_ms);
    out += ",\"failures\":" + std::to_string(q.failures) + "}";
  }
  out += "]}";
  return out;
}

Result<std::vector<QueuedReport>> decode_queue(std::string_view text) {
  auto doc = VANTREL_TRY(vantrel_runtime::parse_strict(text));
  ObjectReader r(doc, "struct QueueFile");
  const auto version = r.required<std::uint32_t>("version");
  const Json* reports = r.find("reports");
  if (!r.ok()) return std::unexpected(*r.error());
  if (!reports) return vantrel_runtime::fail("missing field `reports`");
  if (version != kQueueVersion)
    return vantrel_runtime::fail("unknown queue version " + std::to_string(version));
  return vantrel_runtime::read_list_of<QueuedReport>(*reports, read_report);
}

std::optional<std::string> app_name_from_pattern(std::string_view pattern) {
  std::string_view p = vantrel_runtime::trim_white_space(pattern);
  if (p.starts_with('^')) p.remove_prefix(1);
  if (p.ends_with('$')) p.remove_suffix(1);
  std::string s;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 == p.size()) {
      s += p[i];
      continue;
    }
    const unsigned char next = static_cast<unsigned char>(p[i + 1]);
    if (next == '\\') {
      s += '/';
    } else if (is_punct(next)) {
      s += static_cast<char>(next);
    } else {
      s += '\\';
      s += static_cast<char>(next);
    }
    ++i;
  }
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  std::string name(vantrel_runtime::trim_white_space(s));
  if (name.size() >= 4) {
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    if (tail == ".exe") name.resize(name.size() - 4);
  }
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    auto dot = name.find('.', start);
    pieces.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const bool none_empty = std::none_of(pieces.begin(), pieces.end(), [](const auto& x) { return x.empty(); });
  if (pieces.size() > 2 && none_empty && name.find(' ') == std::string::npos) name = pieces.back();
  if (name.empty() || name.find(".*") != std::string::npos ||
      name.find_first_of("/\\|") != std::string::npos || name.starts_with('^') || name.ends_with('$'))
    return std::nullopt;
  return name;
}

std::shared_ptr<DisguiseReports> DisguiseReports::load(std::optional<std::filesystem::path> path) {
  auto out = std::make_shared<DisguiseReports>();
  out->path_ = std::move(path);
  if (!out->path_) return out;
  auto read = vantrel_daemon_shared::private_file::read(*out->path_, kMaxFileBytes);
  if (auto* refused = std::get_if<vantrel_daemon_shared::private_file::Refused>(&read)) {
    VLOG_WARN(kTarget, "disguise reports: queue file refused; starting empty", {"reason", refused->reason});
    return out;
  }
  auto* text = std::get_if<std::string>(&read);
  if (!text) return out;  // missing
  auto reports = decode_queue(*text);
  if (!reports) {
    if (reports.error().message.starts_with("unknown queue version")) {
      VLOG_WARN(kTarget, "disguise reports: unknown queue version; starting empty",
                {"version", reports.error().message.substr(22)});
    } else {
      VLOG_WARN(kTarget, "disguise reports: unreadable queue; starting empty",
                {"error", reports.error().logged()});
    }
    return out;
  }
  out->queue_ = std::move(*reports);
  return out;
}

void DisguiseReports::report_disguise_event(vantrel_daemon_shared::disguise::DisguiseEvent event) {
  const std::string disguised = event.disguised_name();
  std::string app(vantrel_runtime::trim_white_space(event.app_name));
  if (app.empty()) app = app_name_from_pattern(event.pattern).value_or("");
  const std::int64_t t = event.caught_at_ms;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedReport& q) {
      return q.pattern == event.pattern && hour_of(q.first_at_ms) == hour_of(t);
    });
    if (it != queue_.end()) {
      if (it->count != UINT32_MAX) ++it->count;
      it->first_at_ms = std::min(it->first_at_ms, t);
      it->last_at_ms = std::max(it->last_at_ms, t);
      if (it->app_name.empty()) it->app_name = app;
      if (it->disguised_name.empty()) it->disguised_name = disguised;
    } else {
      const bool full = queue_.size() >= kMaxReports;
      queue_.push_back({event.pattern, app, disguised, t, t, 1, std::nullopt, 0, 0});
      if (full) {
        std::stable_sort(queue_.begin(), queue_.end(),
                         [](const auto& a, const auto& b) { return a.first_at_ms < b.first_at_ms; });
        queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(kMaxReports));
      }
    }
  }
  dirty_.store(true);
  wake_.notify_one();
}

void DisguiseReports::persist_if_dirty() {
  if (!dirty_.exchange(false) || !path_) return;
  const auto copy = reports();
  auto temp = *path_;
  temp.replace_extension("json.tmp");
  auto written = vantrel_daemon_shared::private_file::replace(*path_, temp, encode_queue(copy));
  if (!written) {
    dirty_.store(true);
    VLOG_WARN(kTarget, "disguise reports: could not save the queue", {"error", written.error().message});
  }
}

std::vector<QueuedReport> DisguiseReports::reports() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

void DisguiseReports::replace(std::vector<QueuedReport> reports) {
  {
    std::lock_guard lock(mutex_);
    queue_ = std::move(reports);
  }
  dirty_.store(true);
}

pb::ReportDisguiseAttemptRequest request_for(const QueuedReport& report, const std::string& device_id) {
  pb::ReportDisguiseAttemptRequest q;
  q.set_app_pattern(report.pattern);
  q.set_app_name(report.app_name);
  q.set_disguised_name(report.disguised_name);
  q.set_device_id(device_id);
  q.set_device_name("");
  if (report.profile_ids)
    for (const auto& id : *report.profile_ids) q.add_profile_ids(id);
  q.set_occurred_at_unix(floor_div(report.first_at_ms, 1000));
  q.set_last_occurred_at_unix(floor_div(report.last_at_ms, 1000));
  q.set_attempt_count(std::max<std::uint32_t>(report.count, 1));
  return q;
}

asio::awaitable<bool> DisguiseReports::pass(DisguiseUplink& uplink, const ProfileLookup& lookup,
                                            const std::string& device_id, vantrel_runtime::Clock& clock) {
  const std::int64_t now = std::max<std::int64_t>(clock.now_unix_ms(), 0);
  struct Due {
    std::string pattern;
    std::int64_t hour = 0;
    std::uint32_t count = 0;
    std::uint32_t failures = 0;
    pb::ReportDisguiseAttemptRequest request;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    bool changed = false;
    std::erase_if(queue_, [&](const QueuedReport& q) {
      if (q.last_at_ms > now - kExpiryMs) return false;
      VLOG_INFO(kTarget, "disguise report expired unsent: older than a week", {"count", q.count});
      changed = true;
      return true;
    });
    for (auto& q : queue_) {
      if (q.profile_ids) continue;
      q.profile_ids = lookup ? lookup(q.pattern) : std::vector<std::string>{};
      changed = true;
    }
    for (const auto& q : queue_)
      if (q.not_before_ms <= now)
        due.push_back({q.pattern, hour_of(q.first_at_ms), q.count, q.failures, request_for(q, device_id)});
    if (changed) dirty_.store(true);
  }
  persist_if_dirty();

  bool stalled = false;
  for (auto& item : due) {
    const std::uint32_t attempt = item.failures == UINT32_MAX ? UINT32_MAX : item.failures + 1;
    auto answer = co_await uplink.send(std::move(item.request), attempt);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedReport& q) {
      return q.pattern == item.pattern && hour_of(q.first_at_ms) == item.hour;
    });
    if (!answer && answer.error().kind == ReportError::Kind::SignedOut) {
      VLOG_INFO(kTarget, "disguise report waits for a sign-in");
      stalled = true;
      break;
    }
    if (it == queue_.end()) continue;  // gone meanwhile (expired or evicted)
    if (answer) {
      VLOG_INFO(kTarget, "disguise report delivered", {"attempt_id", answer->attempt_id()},
                {"deduplicated", answer->deduplicated()}, {"partners_told", answer->partners_told()});
      if (it->count <= item.count) {
        queue_.erase(it);
      } else {
        // Catches that arrived while the report was on its way go out as a report of their own.
        it->count -= item.count;
        it->failures = 0;
        it->not_before_ms = 0;
      }
    } else if (answer.error().kind == ReportError::Kind::RetryLater) {
      VLOG_WARN(kTarget, "disguise report not taken by the cloud now; sent again later",
                {"retry_after_s", answer.error().retry_after_seconds}, {"attempt", attempt});
      if (it->failures != UINT32_MAX) ++it->failures;
      it->not_before_ms = saturating_add(now, saturating_mul_1000(answer.error().retry_after_seconds));
    } else {
      VLOG_WARN(kTarget, "disguise report refused for good; dropped", {"reason", answer.error().reason});
      queue_.erase(it);
    }
    dirty_.store(true);
  }
  persist_if_dirty();
  co_return stalled;
}

asio::awaitable<void> DisguiseReports::run(std::shared_ptr<DisguiseReports> reports,
                                           std::shared_ptr<DisguiseUplink> uplink, ProfileLookup lookup,
                                           std::string device_id, vantrel_runtime::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool stalled = co_await reports->pass(*uplink, lookup, device_id, clock);
    std::optional<std::int64_t> next_due;
    {
      std::lock_guard lock(reports->mutex_);
      for (const auto& q : reports->queue_)
        next_due = next_due ? std::min(*next_due, q.not_before_ms) : q.not_before_ms;
    }
    if (!next_due) {
      co_await reports->wake_.wait();
    } else if (stalled) {
      co_await (reports->wake_.wait() || clock.sleep_for(kStalledWait));
    } else {
      const std::int64_t now = std::max<std::int64_t>(clock.now_unix_ms(), 0);
      if (*next_due > now)
        co_await (reports->wake_.wait() || clock.sleep_for(std::chrono::milliseconds(*next_due - now)));
    }
  }
}

void DisguiseReports::spawn(std::shared_ptr<DisguiseReports> reports, std::shared_ptr<DisguiseUplink> uplink,
                            std::string device_id, SharedProfiles profiles, SharedBlockLists block_lists,
                            vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock) {
  ProfileLookup lookup = [profiles = std::move(profiles), lists = std::move(block_lists)](
                             const std::string& p) { return profiles_blocking_app(*profiles, *lists, p); };
  tasks.spawn("disguise report uplink",
              run(std::move(reports), std::move(uplink), std::move(lookup), std::move(device_id), clock));
}

}  // namespace vantrel_daemon_backend::disguise_reports
