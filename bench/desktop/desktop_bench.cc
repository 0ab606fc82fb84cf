// What the desktop tracker costs with a full store (30 days, each with 300 windows, 24 hours of 40
// applications and 6000 spans of each kind, and 2000 segments):
//   - the saves and bytes written in an hour of use with the focus moving every 5 s, at a typical
//     store (a week of ordinary use) and a full one (goal at most 60 saves, typical under 100 MB);
//   - one focus change: crediting, the save hand-off and the snapshot broadcast (goal under 2 ms);
//   - the memory a subscriber that never reads holds after 1000 focus changes (goal under +20 MB);
//   - save_totals of the full state (goal under 50 ms), beside the cost of replacing a file of the same
//     size with its bytes already formatted: the disk's share, which no formatting can remove;
//   - the process work of an enforcer tick over this machine's processes, and a whole tick of the
//     enforcer with an unprotected browser in focus (goal under 5 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/browsers/unsupported_browser_enforcer.h"
#include "shared/daemon_shared/private_file.h"

namespace {

using namespace vantrel_daemon_backend;
namespace fs = std::filesystem;

constexpr std::uint64_t kDay0 = 1'700'006'400'000;  // 2023-11-15 00:00 UTC

// How much a store holds: days kept, and per day the windows, applications, sites and spans.
struct Shape {
  int days, windows, apps, sites, spans;
};
// The store's limit: 30 days of heavy use.
constexpr Shape kFull{30, 300, 40, 40, 6000};
// A week of ordinary use: each day some 60 windows of 15 applications and 12 sites, and a span per
// stretch of use (about 800 a day: a focus change every half minute over a working day).
constexpr Shape kTypical{7, 60, 15, 12, 800};

TrackerState state_of(Shape shape) {
  TrackerState s;
  const auto zone = *LocalZone::named("UTC");
  for (int d = 0; d < shape.days; ++d) {
    const std::uint64_t start = kDay0 + static_cast<std::uint64_t>(30 - shape.days + d) * 86'400'000;
    auto day = std::make_shared<DayBuckets>();
    for (int w = 0; w < shape.windows; ++w)
      day->window_buckets["app" + std::to_string(w % shape.apps) + "|Some window title " + std::to_string(w) +
                          "|x11:" + std::to_string(w)] = 60;
    for (int a = 0; a < shape.apps; ++a) {
      const std::string exe = "/usr/lib/app" + std::to_string(a) + "/app" + std::to_string(a);
      day->exe_path_seconds[exe] = 600;
      day->exe_process_names[exe] = "app" + std::to_string(a);
      day->app_hours[exe].assign(24, 25);
    }
    for (int a = 0; a < shape.sites; ++a) {
      day->site_hours["site" + std::to_string(a) + ".example"].assign(24, 25);
      day->website_buckets["site" + std::to_string(a) + ".example"] = 300;
    }
    day->screen_hours.assign(24, 1000);
    const std::uint64_t step = 84'000'000 / static_cast<std::uint64_t>(shape.spans);
    for (int i = 0; i < shape.spans; ++i) {
      const std::uint64_t t = start + static_cast<std::uint64_t>(i) * step;
      day->app_spans.record("/usr/lib/app" + std::to_string(i % shape.apps) + "/app", t, t + step * 5 / 7);
      day->site_spans.record("site" + std::to_string(i % shape.sites) + ".example", t, t + step * 5 / 7);
    }
    s.days[*zone.date_of(start)] = day;
  }
  for (int i = 0; i < 2000; ++i)
    s.focus_segments.push_back(
        {"app|title " + std::to_string(i) + "|x11:1", kDay0 + i * 1000ull, kDay0 + i * 1000ull + 500});
  s.today = *zone.date_of(kDay0 + 29ull * 86'400'000);
  return s;
}

TrackerState full_state() {
  return state_of(kFull);
}

struct Store {
  explicit Store(Shape shape = kFull) {
    char tmpl[] = "/tmp/vantrel-desktop-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir / "window_time_totals.json";
    (void)save_totals(path, state_of(shape));
  }
  ~Store() { fs::remove_all(dir); }
  fs::path dir, path;
};

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

WindowSnapshot window(int i) {
  return {"x11:" + std::to_string(i % 2), "title", "app" + std::to_string(i % 2), "/usr/lib/app/app", 7};
}

void BM_FocusChangeWithFullStore(benchmark::State& state) {
  Store store;
  const std::uint64_t now = kDay0 + 29ull * 86'400'000 + 3'600'000;
  DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"), .store_path = store.path}, now);
  auto rx = tracker.subscribe();
  tracker.begin_session(now, false);
  std::uint64_t t = now;
  int i = 0;
  for (auto _ : state) {
    t += 1000;
    tracker.window_event(window(++i), t, t);
    benchmark::DoNotOptimize(rx.try_receive());
  }
  tracker.flush_saves();
}
BENCHMARK(BM_FocusChangeWithFullStore)->Unit(benchmark::kMicrosecond);

// An hour of use as the tracker sees it (its time given, not waited for): a tick every second and
// the focus moving between two windows every 5 s, over a store of a week of ordinary use (arg 0) or
// a full one (arg 1). Counts the saves and the bytes they wrote. Goal: at most 60 saves an hour, and
// under 100 MB an hour at the typical state.
void BM_BytesWrittenPerHourOfUse(benchmark::State& state) {
  const Shape shape = state.range(0) == 0 ? kTypical : kFull;
  Store store(shape);
  const std::uint64_t now = kDay0 + 29ull * 86'400'000 + 3'600'000;
  for (auto _ : state) {
    DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"), .store_path = store.path}, now);
    tracker.begin_session(now, false);
    for (std::uint64_t s = 0; s < 3600; ++s) {
      const std::uint64_t t = now + s * 1000;
      if (s % 5 == 0) tracker.window_event(window(static_cast<int>(s / 5)), t, t);
      tracker.tick(t);
      tracker.flush_saves();  // every save written, none folded into the next by a slow disk
    }
    tracker.flush_saves();
    state.counters["saves_per_hour"] = static_cast<double>(tracker.saves_done());
    state.counters["mb_per_hour"] = static_cast<double>(tracker.bytes_saved()) / (1024.0 * 1024.0);
    state.counters["file_mb"] = static_cast<double>(fs::file_size(store.path)) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_BytesWrittenPerHourOfUse)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StalledSubscriberAfter1000FocusChanges(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    const std::uint64_t now = kDay0 + 29ull * 86'400'000 + 3'600'000;
    DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"), .store_path = store.path}, now);
    auto stalled = tracker.subscribe();  // never read
    tracker.begin_session(now, false);
    const long before = rss_kb();
    for (int i = 1; i <= 1000; ++i) tracker.window_event(window(i), now + i * 1000ull, now + i * 1000ull);
    tracker.flush_saves();
    state.counters["rss_growth_mb"] = static_cast<double>(rss_kb() - before) / 1024.0;
  }
}
BENCHMARK(BM_StalledSubscriberAfter1000FocusChanges)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SaveTotalsFullState(benchmark::State& state) {
  Store store;
  const auto s = full_state();
  for (auto _ : state) {
    auto saved = save_totals(store.path, s);
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
}
BENCHMARK(BM_SaveTotalsFullState)->Unit(benchmark::kMillisecond);

// The floor under the save: the same file's bytes, already formatted, staged, flushed and renamed.
// What the save costs beyond this is formatting.
void BM_ReplaceAFileOfTheSameSize(benchmark::State& state) {
  Store store;
  const std::string text = encode_totals(full_state());
  auto temp = store.path;
  temp += ".tmp";
  for (auto _ : state) {
    auto saved = vantrel_daemon_shared::private_file::replace(store.path, temp, text);
    if (!saved) state.SkipWithError(saved.error().message.c_str());
  }
  state.counters["file_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReplaceAFileOfTheSameSize)->Unit(benchmark::kMillisecond);

// The process work of one enforcer tick over this machine's processes: the focused browser's PID
// family, found by listing every process's executable (goal under 5 ms). The focused executable is
// this benchmark's own, so the family is not empty.
void BM_EnforcerTickFamilyOverThisMachinesProcesses(benchmark::State& state) {
  auto table = vantrel_platform::processes::linux_process_table();
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec).string();
  const unsupported_browser_enforcer::BrowserFocusUpdate focus{
      "firefox", static_cast<std::uint32_t>(::getpid()), self, 0};
  std::size_t family = 0;
  for (auto _ : state) family = unsupported_browser_enforcer::family_pids(focus, *table).size();
  state.counters["processes"] = static_cast<double>(table->pids().size());
  state.counters["family"] = static_cast<double>(family);
}
BENCHMARK(BM_EnforcerTickFamilyOverThisMachinesProcesses)->Unit(benchmark::kMicrosecond);

// One whole enforcer tick, as the loop turns it every 500 ms while an unprotected browser has the
// focus and a website block is active: the arm status from the add-on registry, the focused
// browser's PID family over this machine's processes, the warning countdown and, at its deadline,
// the close (here a recorder: the bench ends nothing). Goal under 5 ms.
struct NoSurface final : close_warning::CloseWarningSurface {
  void show(close_warning::CloseWarning) override {}
  void hide() override {}
};

void BM_EnforcerTickOverThisMachinesProcesses(benchmark::State& state) {
  namespace ube = unsupported_browser_enforcer;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec).string();
  ube::EnforcerDeps deps;
  deps.registry = std::make_shared<vantrel_daemon_shared::addon_health::SharedAddonHealth>();
  deps.website_block_gate = std::make_shared<std::atomic<bool>>(true);
  deps.setup = std::make_shared<browser_setup::BrowserSetup>();
  deps.preferences.block_unsupported_browsers = true;
  std::size_t closes = 0, family = 0;
  deps.close = [&](const ube::BrowserFocusUpdate&, const std::vector<pid_t>& pids, std::string_view) {
    ++closes;
    family = pids.size();
  };
  auto enforcer = ube::UnsupportedBrowserEnforcer::spawn(std::move(deps), nullptr, nullptr);
  enforcer->attach_close_warnings(std::make_shared<NoSurface>());
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  // Focused since a minute ago: past the grace, so every tick counts the warning down or closes.
  enforcer->notify_focus(WindowSnapshot{"x11:1", "", "firefox", self, static_cast<std::uint32_t>(::getpid())},
                         now - 60'000);
  enforcer->take_focus_reports();
  for (auto _ : state) enforcer->tick();
  state.counters["closes"] = static_cast<double>(closes);
  state.counters["family"] = static_cast<double>(family);
  state.counters["armed"] = enforcer->arm_status(*enforcer->focus(), now).armed ? 1 : 0;
}
BENCHMARK(BM_EnforcerTickOverThisMachinesProcesses)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
