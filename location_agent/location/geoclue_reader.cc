#include "location_agent/location/geoclue_reader.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <string>

#include "platform/dbus/dbus.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::location {
namespace {

namespace dbus = vantrel_platform::dbus;
namespace rt = vantrel_runtime;

constexpr std::string_view kTarget = "vantrel_location_agent::location::geoclue";
const std::string kService = "org.freedesktop.GeoClue2";
const std::string kManagerPath = "/org/freedesktop/GeoClue2/Manager";
const std::string kManagerIface = "org.freedesktop.GeoClue2.Manager";
const std::string kClientIface = "org.freedesktop.GeoClue2.Client";
const std::string kLocationIface = "org.freedesktop.GeoClue2.Location";
constexpr auto kCallWait = std::chrono::milliseconds(2000);
// How often a refused or unanswered start is tried again.
constexpr auto kStartRetry = std::chrono::seconds(5);

std::optional<double> double_of(const dbus::Value& v) {
  if (v.raw() == nullptr || !g_variant_is_of_type(v.raw(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
  return g_variant_get_double(v.raw());
}

double wall_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One thread's GeoClue client: the connection, the client object and what it last delivered.
class Session {
 public:
  Session(std::string address, std::shared_ptr<GeoClueReader::Shared> shared)
      : bus_(std::move(address)), shared_(std::move(shared)) {}

  void turn() {
    const auto now = std::chrono::steady_clock::now();
    if (!client_) {
      attach(now);
    } else if (!shared_->refresh.delivering()) {
      // Refused or not answered yet: ask again now and then, keeping what the last answer said.
      if (!last_start_ || now - *last_start_ >= kStartRetry) start(now);
    } else {
      take_location(now);
    }
    steer(std::chrono::steady_clock::now());
  }

 private:
  // The service is not there to deliver: what the macOS reader calls an empty run loop.
  void idle() {
    auto& w = shared_->watch;
    if (w.idle_turns.load() < kIdleTurnLimit) w.idle_turns.fetch_add(1);
  }

  rt::Result<dbus::Value> set_property(const std::string& name, const std::string& variant_text) {
    auto conn = bus_.connection();
    if (!conn) return std::unexpected(conn.error());
    auto args = dbus::Value::parse("(ssv)", "('" + kClientIface + "', '" + name + "', " + variant_text + ")");
    if (!args) return std::unexpected(args.error());
    return (*conn)->call(kService, *client_, "org.freedesktop.DBus.Properties", "Set", *args, "()",
                         kCallWait);
  }

  void attach(rt::SteadyTime now) {
    auto conn = bus_.connection();
    if (!conn) return idle();
    auto owned = (*conn)->name_has_owner(kService, kCallWait);
    if (!owned || !*owned) return idle();
    auto reply =
        (*conn)->call(kService, kManagerPath, kManagerIface, "GetClient", dbus::Value(), "(o)", kCallWait);
    if (!reply) {
      if (reply.error().code == rt::ErrorCode::PermissionDenied) shared_->published.publish(Forbidden{}, now);
      return idle();
    }
    auto kids = reply->children();
    auto path = kids.empty() ? std::nullopt : kids[0].string();
    if (!path) return idle();
    client_ = *path;
    shared_->watch.idle_turns.store(0);
    set_property("DesktopId", "<'" + std::string(kDesktopId) + "'>");
    set_property("DistanceThreshold", "<uint32 0>");
    set_property("TimeThreshold", "<uint32 0>");
    start(now);
  }

  void start(rt::SteadyTime now) {
    last_start_ = now;
    const std::uint32_t level = raised_ ? kRaisedAccuracyLevel : kStandingAccuracyLevel;
    if (auto set = set_property("RequestedAccuracyLevel", "<uint32 " + std::to_string(level) + ">"); !set) {
      if (set.error().code == rt::ErrorCode::Unavailable) return lost();
    }
    auto conn = bus_.connection();
    if (!conn) return lost();
    auto started =
        (*conn)->call(kService, *client_, kClientIface, "Start", dbus::Value(), "()", kStartAnswerWait);
    if (started) {
      shared_->watch.ever_attached.store(true);
      if (!shared_->refresh.delivering()) {
        shared_->refresh.set_delivering(true);
        VLOG_INFO(kTarget, "GeoClue authorized this agent; started delivering locations",
                  {"accuracy_level", static_cast<std::uint64_t>(level)});
      }
      return;
    }
    switch (started.error().code) {
      case rt::ErrorCode::PermissionDenied:
        if (shared_->refresh.delivering()) {
          shared_->refresh.set_delivering(false);
          shared_->refresh.ended_ask();
        }
        shared_->published.publish(Forbidden{}, now);
        VLOG_INFO(kTarget, "GeoClue refused this agent", {"reason", started.error().message});
        return;
      case rt::ErrorCode::DeadlineExceeded:
        if (!shared_->refresh.delivering()) shared_->published.publish(NotDetermined{}, now);
        return;
      case rt::ErrorCode::Unavailable:
        return lost();
      default:
        VLOG_INFO(kTarget, "GeoClue reported a failure to this agent", {"reason", started.error().message});
        if (shared_->refresh.delivering()) shared_->published.publish(NoPosition{}, now);
        return;
    }
  }

  void stop_client() {
    auto conn = bus_.connection();
    if (conn && client_)
      (*conn)->call(kService, *client_, kClientIface, "Stop", dbus::Value(), "()", kCallWait);
  }

  void restart(rt::SteadyTime now) {
    stop_client();
    last_location_.clear();
    start(now);
  }

  // The service went away: the next turn looks for it again. A held position keeps ageing.
  void lost() {
    client_.reset();
    last_location_.clear();
    shared_->refresh.set_delivering(false);
    shared_->refresh.ended_ask();
    idle();
  }

  void take_location(rt::SteadyTime now) {
    auto conn = bus_.connection();
    if (!conn) return lost();
    auto loc = (*conn)->property(kService, *client_, kClientIface, "Location", kCallWait);
    if (!loc) {
      if (loc.error().code == rt::ErrorCode::Unavailable || loc.error().code == rt::ErrorCode::NotFound)
        lost();
      return;
    }
    const auto path = loc->string().value_or("/");
    if (path == "/" || path == last_location_) {
      if (path == "/") shared_->published.publish(NoPosition{}, now);
      return;
    }
    auto number = [&](const char* name) -> std::optional<double> {
      auto v = (*conn)->property(kService, path, kLocationIface, name, kCallWait);
      if (!v) return std::nullopt;
      return double_of(*v);
    };
    auto lat = number("Latitude");
    auto lon = number("Longitude");
    auto acc = number("Accuracy");
    if (!lat || !lon) return;
    double interval = 0;
    if (auto ts = (*conn)->property(kService, path, kLocationIface, "Timestamp", kCallWait)) {
      auto parts = ts->children();
      if (parts.size() == 2) {
        const double at = static_cast<double>(parts[0].unsigned_integer().value_or(0)) +
                          static_cast<double>(parts[1].unsigned_integer().value_or(0)) / 1e6;
        interval = at - wall_seconds_now();
      }
    }
    last_location_ = path;
    if (!shared_->refresh.delivering()) return;
    shared_->published.publish(Position{*lat, *lon, acc.value_or(-1), age_from_interval(interval)}, now);
    shared_->refresh.ended_ask();
  }

  void steer(rt::SteadyTime now) {
    const bool precision = shared_->precision_wanted.load();
    if (client_ && shared_->refresh.delivering()) {
      if (precision && !raised_) {
        VLOG_INFO(kTarget,
                  "a geofence could not be decided by this agent's fix; raising GeoClue to its best "
                  "accuracy for one reading");
        raised_ = true;
        restart(now);
      } else if (!precision && raised_ && !shared_->refresh.ask_in_flight()) {
        VLOG_INFO(kTarget, "no geofence is undecided any more; GeoClue is back to street-level accuracy");
        raised_ = false;
        restart(now);
      }
    }
    const auto age = shared_->published.age(now);
    const auto action = shared_->refresh.refresh_action(now, shared_->refresh_wanted.load(), precision, age);
    const auto age_s = age ? std::chrono::duration_cast<std::chrono::seconds>(*age).count() : 0;
    switch (action) {
      case RefreshAction::Idle:
        return;
      case RefreshAction::AskStale:
        VLOG_INFO(kTarget, "the OS has not produced a fix in a while; asking GeoClue for one",
                  {"fix_age_s", static_cast<std::int64_t>(age_s)});
        shared_->refresh.started_ask(action, now);
        return restart(now);
      case RefreshAction::AskPrecise:
        VLOG_INFO(kTarget,
                  "a geofence could not be decided by this agent's fix; asking GeoClue for one reading "
                  "at its best accuracy",
                  {"fix_age_s", static_cast<std::int64_t>(age_s)});
        shared_->refresh.started_ask(action, now);
        return restart(now);
      case RefreshAction::Abandon:
        VLOG_WARN(kTarget,
                  "GeoClue delivered no location for this agent's one-shot ask inside its own bound; "
                  "abandoning the ask. Location conditions keep blocking once the standing fix expires.",
                  {"ask_timeout_s", static_cast<std::int64_t>(kAskBound.count())},
                  {"fix_age_s", static_cast<std::int64_t>(age_s)});
        if (shared_->refresh.ended_ask() == StreamStep::Resume && client_) start(now);
        return;
    }
  }

  dbus::BusClient bus_;
  std::shared_ptr<GeoClueReader::Shared> shared_;
  std::optional<std::string> client_;
  std::string last_location_;
  bool raised_ = false;
  std::optional<rt::SteadyTime> last_start_;
};

}  // namespace

rt::Result<std::shared_ptr<GeoClueReader>> GeoClueReader::start(std::string bus_address) {
  auto shared = std::make_shared<Shared>(std::chrono::steady_clock::now());
  std::shared_ptr<GeoClueReader> reader(new GeoClueReader(shared));
  try {
    reader->thread_ = std::thread([shared, address = std::move(bus_address)] {
      rt::set_current_thread_name("vantrel-geoclue");
      Session session(address, shared);
      while (!shared->stop.load()) {
        session.turn();
        for (int i = 0; i < 5 && !shared->stop.load(); ++i) std::this_thread::sleep_for(kTurn / 5);
      }
    });
  } catch (const std::system_error& e) {
    return rt::fail(std::string("spawn GeoClue thread: ") + e.what());
  }
  return reader;
}

GeoClueReader::~GeoClueReader() {
  shared_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

ReaderSnapshot GeoClueReader::read() {
  return ReaderSnapshot{shared_->watch.idle_turns.load(), shared_->watch.ever_attached.load(),
                        shared_->published.read(std::chrono::steady_clock::now())};
}

ReaderFactory geoclue_reader_factory(std::string bus_address) {
  return [bus_address]() -> rt::Result<std::shared_ptr<LocationReader>> {
    auto r = GeoClueReader::start(bus_address);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<LocationReader>(*r);
  };
}

}  // namespace vantrel_location_agent::location
