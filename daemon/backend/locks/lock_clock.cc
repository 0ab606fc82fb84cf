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
  const Judged j = judge(local, boot, helper, anchor_);
  if (j.anchor) keep(*j.anchor);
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
