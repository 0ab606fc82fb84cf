#include "daemon/backend/sensing/network_sensor.h"

#include <atomic>
#include <exception>

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/daemon_shared/location.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::network_sensor {
namespace {

namespace rt = vantrel_runtime;
namespace bssid = vantrel_platform::wifi::bssid;
namespace network_hash = vantrel_daemon_shared::network_hash;
namespace location_permission = vantrel_daemon_shared::location_permission;
using vantrel_core::activation::LeafState;

constexpr std::string_view kTarget = "vantrel_daemon_backend::network_sensor";

struct Installed {
  std::mutex mutex;
  std::optional<WifiAccess> access;
  std::shared_ptr<NetworkSensor> sensor;
};
Installed& installed() {
  static Installed* i = new Installed();
  return *i;
}

// The raw association shared by every BSSID reader of the process.
struct RawCache {
  rt::AsyncMutex mutex;
  struct Entry {
    bssid::RawBssidRead raw;
    rt::SteadyTime at;
    std::uint64_t generation = 0;
  };
  std::optional<Entry> entry;
  // Bumped by every installation: a read made through an earlier access is never reused.
  std::atomic<std::uint64_t> generation{0};
};
RawCache& raw_cache() {
  static RawCache* c = new RawCache();
  return *c;
}

// Before start-up wiring: every reading unreadable, never cached.
class UninstalledSensor final : public NetworkSensor {
 public:
  asio::awaitable<NetworkReading> current_bssid_hash() override { co_return Unreadable{}; }
  bool identity_unreadable() const override { return true; }
};

class OnNetworkStream final : public LeafStream {
 public:
  OnNetworkStream(std::string nickname, std::vector<network_hash::NetworkHash> accepted,
                  std::shared_ptr<NetworkSensor> sensor, rt::Clock& clock, rt::SteadyDuration poll)
      : nickname_(std::move(nickname)),
        accepted_(std::move(accepted)),
        sensor_(std::move(sensor)),
        clock_(clock),
        poll_(poll) {}

  asio::awaitable<std::optional<LeafState>> next() override {
    if (accepted_.empty()) {
      if (ended_) co_return std::nullopt;
      ended_ = true;
      VLOG_DEBUG(kTarget,
                 "[VantrelActivation] on_network has no captured identity; leaf fails closed (Unknown)",
                 {"nickname", nickname_});
      co_return LeafState::Unknown;
    }
    for (;;) {
      if (next_read_) co_await clock_.sleep_until(*next_read_);
      NetworkReading reading = co_await sensor_->current_bssid_hash();
      next_read_ = clock_.now_steady() + poll_;
      bool by_bssid = false;
      LeafState state = LeafState::Unknown;
      if (const auto* h = std::get_if<Hashed>(&reading)) {
        for (const auto& a : accepted_) by_bssid = by_bssid || a == h->hash;
        state = by_bssid ? LeafState::True : LeafState::False;
      } else if (std::holds_alternative<NoBssid>(reading)) {
        state = LeafState::False;
      } else if (std::holds_alternative<NotApplicable>(reading)) {
        state = LeafState::Unsensable;
      }
      if (last_ && *last_ == state) continue;
      last_ = state;
      VLOG_INFO(kTarget, "[VantrelActivation] on_network state", {"nickname", nickname_},
                {"state", vantrel_core::activation::state_name(state)}, {"by_bssid", by_bssid});
      co_return state;
    }
  }

 private:
  std::string nickname_;
  std::vector<network_hash::NetworkHash> accepted_;
  std::shared_ptr<NetworkSensor> sensor_;
  rt::Clock& clock_;
  rt::SteadyDuration poll_;
  std::optional<rt::SteadyTime> next_read_;
  std::optional<LeafState> last_;
  bool ended_ = false;
};

}  // namespace

std::string_view reading_name(const NetworkReading& r) {
  static constexpr std::string_view kNames[] = {"hashed", "no_bssid", "unreadable", "not_applicable"};
  return kNames[r.index()];
}

NetworkReading debounce_reading(DebounceState& state, NetworkReading reading) {
  if (!std::holds_alternative<Unreadable>(reading)) {
    state.consecutive_failures = 0;
    if (std::holds_alternative<NotApplicable>(reading)) {
      state.last_definite.reset();
    } else {
      state.last_definite = reading;
    }
    return reading;
  }
  const std::uint32_t n = state.consecutive_failures;
  if (state.consecutive_failures != UINT32_MAX) ++state.consecutive_failures;
  if (n != 0 || !state.last_definite) {
    state.last_definite.reset();
    return Unreadable{};
  }
  VLOG_DEBUG(kTarget, "on_network: read failed; serving the last definite reading for one more poll",
             {"consecutive_failures", state.consecutive_failures});
  return *state.last_definite;
}

void UnreadableFlag::record(bool value, rt::SteadyTime now) {
  std::lock_guard lock(mutex_);
  value_ = value;
  at_ = now;
}

bool UnreadableFlag::get(rt::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  if (!at_) return false;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *at_) >= kUnreadableWindow) return false;
  return value_;
}

CachedNetworkSensor::CachedNetworkSensor(Reader reader, rt::Clock& clock, rt::SteadyDuration ttl)
    : reader_(std::move(reader)), clock_(clock), ttl_(ttl) {}

asio::awaitable<NetworkReading> CachedNetworkSensor::current_bssid_hash() {
  auto guard = co_await slot_mutex_.lock();
  const auto now = clock_.now_steady();
  if (read_at_ && now - *read_at_ < ttl_) {
    unreadable_.record(std::holds_alternative<Unreadable>(reading_), now);
    co_return reading_;
  }
  NetworkReading fresh = co_await reader_();
  NetworkReading debounced = debounce_reading(debounce_, std::move(fresh));
  const auto done = clock_.now_steady();
  unreadable_.record(std::holds_alternative<Unreadable>(debounced), done);
  read_at_ = done;
  reading_ = debounced;
  co_return debounced;
}

bool CachedNetworkSensor::identity_unreadable() const {
  return unreadable_.get(clock_.now_steady());
}

void install_wifi_access(WifiAccess access) {
  std::lock_guard lock(installed().mutex);
  CachedNetworkSensor::Reader reader = [] { return read_current_bssid_hash(); };
  installed().sensor =
      std::make_shared<CachedNetworkSensor>(std::move(reader), *access.clock, access.reading_ttl);
  installed().access = std::move(access);
  ++raw_cache().generation;
}

std::optional<WifiAccess> wifi_access() {
  std::lock_guard lock(installed().mutex);
  return installed().access;
}

std::shared_ptr<NetworkSensor> shared_sensor() {
  std::lock_guard lock(installed().mutex);
  if (!installed().sensor) installed().sensor = std::make_shared<UninstalledSensor>();
  return installed().sensor;
}

asio::awaitable<bssid::RawBssidRead> read_current_bssid() {
  auto access = wifi_access();
  if (!access || !access->reader || !access->clock) co_return bssid::Unreadable{};
  auto& cache = raw_cache();
  auto guard = co_await cache.mutex.lock();
  const std::uint64_t generation = cache.generation.load();
  if (cache.entry && cache.entry->generation == generation &&
      access->clock->now_steady() >= cache.entry->at &&
      access->clock->now_steady() - cache.entry->at < kRawBssidTtl)
    co_return cache.entry->raw;
  VLOG_DEBUG(kTarget, "Getting BSSID from OS");
  auto reader = access->reader;
  auto job = [reader]() -> bssid::RawBssidRead { return reader->current_network().read; };
  bssid::RawBssidRead raw = bssid::Unreadable{};
  try {
    raw = co_await rt::spawn_blocking(access->blocking, std::move(job));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    raw = bssid::Unreadable{};
  } catch (...) {
    raw = bssid::Unreadable{};
  }
  cache.entry = RawCache::Entry{raw, access->clock->now_steady(), generation};
  co_return raw;
}

asio::awaitable<NetworkReading> read_current_bssid_hash() {
  auto present = vault_enrollment::vault_key_present();
  if (!present) {
    VLOG_DEBUG(kTarget,
               "on_network: cannot tell whether this device holds the vault key; treating the network as "
               "unreadable (fails closed) rather than abstaining",
               {"error", present.error().message});
    co_return Unreadable{};
  }
  if (!*present) co_return NotApplicable{};
  const auto permission = location_permission::location_permission();
  if (permission != location_permission::PermissionState::NotRequired &&
      permission != location_permission::PermissionState::Granted) {
    VLOG_DEBUG(kTarget, "on_network: location permission does not allow reading the network identity",
               {"permission", static_cast<int>(permission)});
    co_return Unreadable{};
  }
  const bssid::RawBssidRead raw = co_await read_current_bssid();
  if (std::holds_alternative<bssid::NotAssociated>(raw)) co_return NoBssid{};
  const auto* associated = std::get_if<bssid::Associated>(&raw);
  if (!associated) co_return Unreadable{};
  auto parsed = bssid::Bssid::parse(associated->bssid);
  if (!parsed) co_return Unreadable{};
  auto hash = vault_enrollment::hash_current_bssid(*parsed);
  if (!hash) {
    VLOG_DEBUG(kTarget, "on_network: cannot hash current BSSID", {"error", hash.error().message});
    co_return Unreadable{};
  }
  co_return Hashed{*hash};
}

std::unique_ptr<LeafStream> on_network_stream(std::string nickname,
                                              const std::vector<std::string>& bssid_hashes,
                                              std::shared_ptr<NetworkSensor> sensor, rt::Clock& clock,
                                              rt::SteadyDuration poll_interval) {
  std::vector<network_hash::NetworkHash> accepted;
  for (const auto& h : bssid_hashes) {
    auto parsed = network_hash::NetworkHash::from_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()));
    if (parsed) accepted.push_back(*parsed);
  }
  if (accepted.size() != bssid_hashes.size()) {
    VLOG_WARN(
        kTarget,
        "[VantrelActivation] on_network dropped malformed BSSID hashes; this network may not match from "
        "every access point",
        {"nickname", nickname}, {"kept", accepted.size()}, {"stored", bssid_hashes.size()});
  }
  return std::make_unique<OnNetworkStream>(std::move(nickname), std::move(accepted), std::move(sensor), clock,
                                           poll_interval);
}

}  // namespace vantrel_daemon_backend::network_sensor
