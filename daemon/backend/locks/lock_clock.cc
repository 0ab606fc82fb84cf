#include "daemon/backend/locks/lock_clock.h"

#include <fstream>
#include <sstream>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::lock_clock {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::lock_clock";

std::int64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? a - b : b - a;
}

// The wall time `anchor` reckons for the boot clock at `boot`; none when it belongs to another boot.
std::optional<std::int64_t> reckon(const std::optional<Anchor>& anchor, const BootReading& boot) {
  if (!anchor || anchor->boot_id != boot.boot_id) return std::nullopt;
  // The boot clock never runs backwards within a boot: a reading before the anchor gains nothing.
  return anchor->wall_ms + std::max<std::int64_t>(0, boot.ms - anchor->boot_ms);
}

}  // namespace

Judged judge(std::int64_t local_ms, const std::optional<BootReading>& boot,
             const std::optional<HelperReading>& helper, const std::optional<Anchor>& anchor) {
  // Without a boot clock there is nothing to carry a reading forward on: the wall clock it is.
  if (!boot) return {local_ms, Basis::Local, std::nullopt};
  const auto reckoned = reckon(anchor, *boot);

  const bool helper_fresh = helper && helper->helper_unix_ms > 0 && helper->at.boot_id == boot->boot_id &&
                            boot->ms >= helper->at.ms && boot->ms - helper->at.ms <= kHelperFreshMs;
  if (helper_fresh) {
    const std::int64_t helper_now = helper->helper_unix_ms + (boot->ms - helper->at.ms);
    Judged j;
    j.vouched = true;
    j.basis = distance(local_ms, helper_now) > kDisagreementMs ? Basis::Helper : Basis::Local;
    j.ms = j.basis == Basis::Helper ? helper_now : local_ms;
    // What the helper vouches for is the new anchor, once the old one strays from it.
    if (!reckoned || distance(*reckoned, helper_now) > kAnchorSlackMs)
      j.anchor = Anchor{boot->boot_id, helper_now, boot->ms};
    return j;
  }
  if (reckoned) {
    if (distance(local_ms, *reckoned) > kDisagreementMs) return {*reckoned, Basis::Reckoned, std::nullopt};
    return {local_ms, Basis::Local, std::nullopt};
  }
  // The first look in this boot: the wall clock as it reads now starts the reckoning.
  return {local_ms, Basis::Local, Anchor{boot->boot_id, local_ms, boot->ms}};
}

Sighting sight(const Lapse& lapse, const BootReading& boot, std::int64_t now_ms, bool vouched) {
  std::int64_t remaining = std::max<std::int64_t>(0, lapse.at_ms - now_ms);
  // Without a vouched time the remainder is the time's own guess, but never more than the lock has.
  if (!vouched && lapse.longest_ms > 0) remaining = std::min(remaining, lapse.longest_ms);
  return Sighting{boot.boot_id, boot.ms, lapse.at_ms, remaining};
}

std::int64_t held_back(std::int64_t ms, bool vouched, const BootReading& boot, const Sightings& sightings) {
  if (vouched) return ms;
  std::int64_t out = ms;
  for (const auto& [key, s] : sightings) {
    if (s.boot_id != boot.boot_id || ms < s.at_ms) continue;
    const std::int64_t counted = std::max<std::int64_t>(0, boot.ms - s.boot_ms);
    if (counted >= s.remaining_ms) continue;
    // What the count reaches: the lapse less what remained, and what the boot clock counted since.
    out = std::min(out, s.at_ms - s.remaining_ms + counted);
  }
  return out;
}

std::string sightings_text(const Sightings& sightings) {
  vantrel_runtime::Json locks = vantrel_runtime::Json::object();
  for (const auto& [key, s] : sightings)
    locks[key] = {{"boot_id", s.boot_id},
                  {"boot_ms", s.boot_ms},
                  {"lapses_at_ms", s.at_ms},
                  {"remaining_ms", s.remaining_ms}};
  vantrel_runtime::Json j = {{"version", 1}, {"locks", std::move(locks)}};
  return vantrel_runtime::dump_json(j, 2) + "\n";
}

std::optional<Sightings> sightings_from_text(std::string_view text) {
  auto r = vantrel_runtime::ObjectReader::parse(text, "struct LockSightings");
  const auto version = r.required<std::uint32_t>({"version"});
  const vantrel_runtime::Json* locks = r.find({"locks"});
  if (!r.ok() || version != 1 || locks == nullptr || !locks->is_object()) return std::nullopt;
  Sightings out;
  for (const auto& [key, entry] : locks->items()) {
    vantrel_runtime::ObjectReader e(entry, "struct LockSighting");
    Sighting s;
    s.boot_id = e.required<std::string>({"boot_id"});
    s.boot_ms = e.required<std::int64_t>({"boot_ms"});
    s.at_ms = e.required<std::int64_t>({"lapses_at_ms"});
    s.remaining_ms = e.required<std::int64_t>({"remaining_ms"});
    if (!e.ok() || s.boot_id.empty() || s.remaining_ms < 0) return std::nullopt;
    out.emplace(key, std::move(s));
  }
  return out;
}

std::string anchor_text(const Anchor& anchor) {
  vantrel_runtime::Json j = {
      {"version", 1}, {"boot_id", anchor.boot_id}, {"wall_ms", anchor.wall_ms}, {"boot_ms", anchor.boot_ms}};
  return vantrel_runtime::dump_json(j, 2) + "\n";
}

std::optional<Anchor> anchor_from_text(std::string_view text) {
  auto r = vantrel_runtime::ObjectReader::parse(text, "struct LockClockAnchor");
  const auto version = r.required<std::uint32_t>({"version"});
  Anchor a;
  a.boot_id = r.required<std::string>({"boot_id"});
  a.wall_ms = r.required<std::int64_t>({"wall_ms"});
  a.boot_ms = r.required<std::int64_t>({"boot_ms"});
  if (!r.ok() || version != 1 || a.boot_id.empty()) return std::nullopt;
  return a;
}

LockClock::LockClock(Sources sources) : sources_(std::move(sources)) {
  if (!sources_.boot) {
    boot_clock_.emplace();
    sources_.boot = [this] { return boot_clock_->read(); };
  }
  if (sources_.sightings_file) {
    std::ifstream in(*sources_.sightings_file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (auto read = sightings_from_text(ss.str())) {
        sightings_ = std::move(*read);
      } else {
        // Each lock is sighted again as the daemon finds it, on the time as it then stands.
        VLOG_WARN(kTarget, "the locks' sightings could not be read; each lock is sighted again",
                  {"path", sources_.sightings_file->string()});
      }
    }
  }
  if (!sources_.anchor_file) return;
  std::ifstream in(*sources_.anchor_file);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  anchor_ = anchor_from_text(ss.str());
  // A damaged anchor reckons nothing; a new one is taken as if the daemon first ran in this boot.
  if (!anchor_)
    VLOG_WARN(kTarget, "the lock clock's anchor could not be read; starting a new reckoning",
              {"path", sources_.anchor_file->string()});
}

std::int64_t LockClock::now_ms() {
  const std::int64_t local = sources_.local_ms();
  const auto boot = sources_.boot();
  const auto helper = sources_.helper ? sources_.helper() : std::nullopt;
  std::lock_guard lock(mutex_);
  Judged j = judge(local, boot, helper, anchor_);
  if (j.anchor) keep(*j.anchor);
  if (boot) {
    bool changed = false;
    for (auto& [key, s] : sightings_) {
      if (s.remaining_ms == 0) continue;  // nothing left to count
      const std::int64_t counted = std::max<std::int64_t>(0, boot->ms - s.boot_ms);
      if (j.vouched) {
        // The helper vouches: what remains is sighted again on its time once the count strays.
        const std::int64_t reckoned = s.at_ms - s.remaining_ms + counted;
        if (s.boot_id != boot->boot_id || distance(reckoned, j.ms) > kAnchorSlackMs) {
          s = sight(Lapse{key, s.at_ms, 0}, *boot, j.ms, true);
          changed = true;
        }
      } else if (s.boot_id != boot->boot_id) {
        // Another boot: its count starts again, with what remained when it was last sighted.
        s.boot_id = boot->boot_id;
        s.boot_ms = boot->ms;
        changed = true;
      }
    }
    if (changed) keep_sightings();
    const std::int64_t held = held_back(j.ms, j.vouched, *boot, sightings_);
    if (held < j.ms) {
      j.ms = held;
      j.basis = Basis::Counted;
    }
  }
  if (j.basis != basis_) {
    const std::int64_t apart_s = (local - j.ms) / 1000;
    switch (j.basis) {
      case Basis::Helper:
        VLOG_WARN(kTarget,
                  "the daemon's clock and the root helper's disagree by more than 120 s: judging locks on "
                  "the helper's clock",
                  {"daemon_ahead_s", apart_s}, {"helper_unix_ms", j.ms});
        break;
      case Basis::Reckoned:
        VLOG_WARN(kTarget,
                  "the daemon's clock moved more than 120 s away from the time the boot clock counted since "
                  "it was last trusted: judging locks on that count",
                  {"daemon_ahead_s", apart_s}, {"reckoned_unix_ms", j.ms});
        break;
      case Basis::Counted:
        VLOG_WARN(kTarget,
                  "no root helper vouches for the time and the boot clock has not counted a lock's "
                  "remaining time since the daemon saw it: judging locks on that count",
                  {"daemon_ahead_s", apart_s}, {"counted_unix_ms", j.ms});
        break;
      case Basis::Local:
        VLOG_INFO(kTarget, "the daemon's clock agrees with the time vouched for again; judging locks on it");
        break;
    }
    basis_ = j.basis;
  }
  return j.ms;
}

Basis LockClock::basis() const {
  std::lock_guard lock(mutex_);
  return basis_;
}

void LockClock::note_lapses(const std::vector<Lapse>& lapses) {
  const std::int64_t local = sources_.local_ms();
  const auto boot = sources_.boot();
  const auto helper = sources_.helper ? sources_.helper() : std::nullopt;
  if (!boot) return;
  std::lock_guard lock(mutex_);
  // The time as it stands, held back by the sightings already kept.
  const Judged j = judge(local, boot, helper, anchor_);
  const std::int64_t now = held_back(j.ms, j.vouched, *boot, sightings_);
  Sightings next;
  for (const auto& l : lapses) {
    auto it = sightings_.find(l.key);
    if (it != sightings_.end() && it->second.at_ms == l.at_ms) {
      next.emplace(l.key, it->second);
      continue;
    }
    next.emplace(l.key, sight(l, *boot, now, j.vouched));
  }
  if (next == sightings_) return;
  sightings_ = std::move(next);
  keep_sightings();
}

void LockClock::keep_sightings() {
  if (!sources_.sightings_file) return;
  const auto& path = *sources_.sightings_file;
  auto staged = path;
  staged += ".tmp";
  vantrel_daemon_shared::durable_file::ReplaceOptions options;
  options.mode = 0600;
  if (auto w = vantrel_daemon_shared::durable_file::replace_file(path, staged, sightings_text(sightings_),
                                                                 options);
      !w)
    VLOG_WARN(kTarget, "the locks' sightings could not be saved; they hold for this run only",
              {"error", w.error().message});
}

void LockClock::keep(const Anchor& anchor) {
  anchor_ = anchor;
  if (!sources_.anchor_file) return;
  const auto& path = *sources_.anchor_file;
  auto staged = path;
  staged += ".tmp";
  // Owner-only like every other file of the data folder.
  vantrel_daemon_shared::durable_file::ReplaceOptions options;
  options.mode = 0600;
  if (auto w = vantrel_daemon_shared::durable_file::replace_file(path, staged, anchor_text(anchor), options);
      !w)
    VLOG_WARN(kTarget, "the lock clock's anchor could not be saved; it holds for this run only",
              {"error", w.error().message});
}

}  // namespace vantrel_daemon_backend::lock_clock
