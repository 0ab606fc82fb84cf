#include "daemon/backend/sensing/geofence_sensor.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <cstdio>

#include "daemon/backend/sensing/ble_proximity.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/daemon_shared/ichnaea.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::geofence_sensor {
namespace {

namespace la = vantrel_daemon_shared::location_agent;
namespace lac = location_agent_client;
namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
constexpr std::string_view kActivation = "vantrel_daemon_backend::geofence_sensor";
constexpr std::string_view kLocation = "vantrel_daemon_backend::agent_fix_source";

std::string_view kind_label(int kind) {
  switch (kind) {
    case 1:
      return "sensed";
    case 2:
      return "no-fix";
    case 3:
      return "unreadable";
    case 4:
      return "not-looked-yet";
    default:
      return "unspecified";
  }
}

bool usable(const std::optional<la::FixAnswer>& a) {
  return a && std::holds_alternative<la::Usable>(la::grade(*a));
}

std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Clears a task's flag however the task ends.
// Lowers a running-task flag of a source when its task ends, if the source is still there (a task
// ended by its source's destructor leaves the flag to go with it).
struct OwnedFlagReset {
  std::weak_ptr<AgentFixSource> owner;
  std::atomic<bool> AgentFixSource::*flag;
  ~OwnedFlagReset() {
    if (auto o = owner.lock()) ((*o).*flag).store(false);
  }
};

}  // namespace

std::string_view reading_label(const FixReading& r) {
  if (std::holds_alternative<Sensed>(r)) return "sensed";
  if (std::holds_alternative<NoFix>(r)) return "no-fix";
  return "unreadable";
}

std::string cause_label(const std::optional<UnreadableCause>& cause) {
  if (!cause) return "No";
  static constexpr std::string_view names[] = {"Unnamed", "LocationAgentUnreachable", "LocationOsRefused",
                                               "LocationOsNotDelivering", "LocationAwaitingFirstFix"};
  return "Yes(" + std::string(names[static_cast<int>(*cause)]) + ")";
}

std::string_view origin_label(FixOrigin origin) {
  return learned_places::origin_text(origin);
}

std::string_view asked_name(AskedAgent a) {
  switch (a) {
    case AskedAgent::Placed:
      return "Placed";
    case AskedAgent::NotPlaced:
      return "NotPlaced";
    case AskedAgent::Unreachable:
      return "Unreachable";
  }
  return "Unreachable";
}

void FixChangeSignal::bump() {
  std::lock_guard lock(mutex_);
  generation_.send(generation_.borrow() + 1);
}

void InstantFlag::record(SteadyTime now) {
  std::lock_guard lock(mutex_);
  at_ = now;
}
void InstantFlag::clear() {
  std::lock_guard lock(mutex_);
  at_.reset();
}
bool InstantFlag::wanted_at(SteadyTime now) const {
  std::lock_guard lock(mutex_);
  return at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *at_) < window_;
}
InstantFlag& shared_precision_demand() {
  static InstantFlag flag(kPrecisionDemandWindow);
  return flag;
}
InstantFlag& shared_fix_wanted() {
  static InstantFlag flag(kFixWantedWindow);
  return flag;
}

// ---- The agent rung -------------------------------------------------------------------------------

AgentFixSource::AgentFixSource(AgentRungDeps deps)
    : deps_(std::move(deps)), tasks_(deps_.executor), provenance_(*deps_.clock) {}

AgentFixSource::~AgentFixSource() {
  tasks_.abort_all();
}

void AgentFixSource::set_change_signal(std::shared_ptr<FixChangeSignal> signal) {
  std::lock_guard lock(signal_mutex_);
  if (!signal_) signal_ = std::move(signal);
}

void AgentFixSource::bump_if_set() {
  std::shared_ptr<FixChangeSignal> s;
  {
    std::lock_guard lock(signal_mutex_);
    s = signal_;
  }
  if (s) s->bump();
}

bool AgentFixSource::fresh(const std::optional<SteadyTime>& at) const {
  return at &&
         std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->now_steady() - *at) < kPolledWindow;
}

AskedAgent AgentFixSource::apply(const lac::GetFixAnswer& answer) {
  if (std::holds_alternative<lac::NoEndpoint>(answer)) {
    VLOG_DEBUG(kLocation, "GetFix: the location agent has no endpoint; it is not running");
    forget_unreachable();
    return AskedAgent::Unreachable;
  }
  if (const auto* failed = std::get_if<lac::Failed>(&answer)) {
    VLOG_DEBUG(kLocation, "GetFix failed; the location agent is unreachable", {"why", failed->message});
    forget_unreachable();
    return AskedAgent::Unreachable;
  }
  const auto& r = std::get<pb::GetFixResponse>(answer);
  la::FixAnswer a;
  a.kind = (r.kind() >= 0 && r.kind() <= 4) ? static_cast<int>(r.kind()) : 0;
  a.latitude = r.latitude();
  a.longitude = r.longitude();
  a.accuracy_meters = r.accuracy_meters();
  a.age = std::chrono::seconds(r.fix_age_seconds());
  a.os_never_attached = r.os_never_attached();
  a.os_attached = r.os_attached();
  bool was_usable = false;
  std::optional<AttachmentClaim> news;
  {
    std::lock_guard lock(memory_mutex_);
    was_usable = usable(last_answer_);
    last_answer_ = a;
    news = alarms_.note(la::attachment_claim_of(a), deps_.clock->now_steady());
  }
  const bool now_usable = std::holds_alternative<la::Usable>(la::grade(a));
  if (now_usable != was_usable) bump_if_set();
  VLOG_DEBUG(kLocation, "GetFix answered", {"kind", std::string(kind_label(a.kind))},
             {"accuracy_m", a.accuracy_meters},
             {"fix_age_s", static_cast<std::uint64_t>(r.fix_age_seconds())},
             {"os_never_attached", a.os_never_attached}, {"os_attached", a.os_attached},
             {"agent_version", r.agent_version()});
  if (news == AttachmentClaim::NeverAttached) {
    VLOG_INFO(
        kActivation,
        "[VantrelActivation] the location agent reports that the location service NEVER attached its "
        "delivery to it: no fix can ever be delivered on this machine, and this is not the ordinary "
        "'authorized, delivering, no position yet' state. Location conditions keep blocking either way.",
        {"agent_version", r.agent_version()});
  } else if (news == AttachmentClaim::Attached) {
    VLOG_INFO(kActivation,
              "[VantrelActivation] the location service IS attached to the location agent on this machine. A "
              "location condition still unresolved here is waiting for a position, not wedged.",
              {"agent_version", r.agent_version()}, {"delivered_a_position", a.kind == 1});
  }
  return now_usable ? AskedAgent::Placed : AskedAgent::NotPlaced;
}

void AgentFixSource::forget_unreachable() {
  bool was_usable = false;
  {
    std::lock_guard lock(memory_mutex_);
    was_usable = usable(last_answer_);
    last_answer_.reset();
    alarms_ = la::AlarmLog{};
  }
  if (was_usable) bump_if_set();
}

FixReading AgentFixSource::memory_reading() const {
  std::lock_guard lock(memory_mutex_);
  if (!last_answer_) return Unreadable{};
  const auto g = la::grade(*last_answer_);
  if (const auto* u = std::get_if<la::Usable>(&g))
    return Sensed{Fix{u->latitude, u->longitude, u->accuracy_meters}};
  if (std::holds_alternative<la::NoFix>(g)) return NoFix{};
  return Unreadable{};
}

std::optional<UnreadableCause> AgentFixSource::fix_unreadable() const {
  std::lock_guard lock(memory_mutex_);
  if (!last_answer_) return UnreadableCause::LocationAgentUnreachable;
  const auto g = la::grade(*last_answer_);
  if (std::holds_alternative<la::Usable>(g)) return std::nullopt;
  if (std::holds_alternative<la::NoFix>(g))
    return la::attachment_claim_of(*last_answer_) == AttachmentClaim::NeverAttached
               ? UnreadableCause::LocationOsNotDelivering
               : UnreadableCause::LocationAwaitingFirstFix;
  if (last_answer_->kind == 4) return UnreadableCause::LocationAwaitingFirstFix;
  if (last_answer_->kind == 3) return UnreadableCause::LocationOsRefused;
  return UnreadableCause::Unnamed;
}

AttachmentClaim AgentFixSource::attachment_claim() const {
  std::lock_guard lock(memory_mutex_);
  if (!last_answer_) return AttachmentClaim::Unknown;
  return la::attachment_claim_of(*last_answer_);
}

asio::awaitable<AskedAgent> AgentFixSource::ask(bool precise) {
  auto guard = co_await ask_mutex_.lock();
  const auto now = deps_.clock->now_steady();
  if (last_ask_ && std::chrono::duration_cast<std::chrono::seconds>(now - last_ask_->at) < kAskCoalescing &&
      (!precise || last_ask_->precise))
    co_return last_ask_->answer;
  const std::optional<AskedAgent> previous = last_ask_ ? std::optional(last_ask_->answer) : std::nullopt;
  asks_made_.fetch_add(1);
  const auto answer = co_await deps_.ask(precise);
  const AskedAgent asked = apply(answer);
  if (previous != asked)
    VLOG_INFO(kLocation,
              "asking the location agent for a fix (GetFix) now comes to " + std::string(asked_name(asked)),
              {"answer", std::string(asked_name(asked))});
  last_ask_ = LastAsk{deps_.clock->now_steady(), precise, asked};
  co_return asked;
}

// The source's own tasks hold it only while they ask, never while they sleep: a source held by its
// sleeping task would never be let go, and its destructor (which ends its tasks) would never run.
asio::awaitable<void> AgentFixSource::keep_asking_while_unplaced() {
  const std::weak_ptr<AgentFixSource> weak = weak_from_this();
  rt::Clock* clock = deps_.clock;
  OwnedFlagReset reset{weak, &AgentFixSource::keep_asking_};
  while (true) {
    co_await clock->sleep_for(kKeepAskingEvery);
    auto self = weak.lock();
    if (!self) co_return;
    bool polled = false, precise = false;
    {
      std::lock_guard lock(self->instants_mutex_);
      polled = self->fresh(self->polled_at_);
      precise = self->fresh(self->ambiguous_at_);
    }
    if (!polled) co_return;
    if (co_await self->ask(precise) == AskedAgent::Placed) co_return;
  }
}

void AgentFixSource::note_ambiguous_fix() {
  bool was_fresh = false;
  {
    std::lock_guard lock(instants_mutex_);
    was_fresh = fresh(ambiguous_at_);
    ambiguous_at_ = deps_.clock->now_steady();
  }
  if (was_fresh || chasing_.exchange(true)) return;
  tasks_.spawn("chase-better-fix", chase_the_better_reading());
}

asio::awaitable<void> AgentFixSource::chase_the_better_reading() {
  const std::weak_ptr<AgentFixSource> weak = weak_from_this();
  rt::Clock* clock = deps_.clock;
  OwnedFlagReset reset{weak, &AgentFixSource::chasing_};
  FixReading baseline;
  if (auto first = weak.lock())
    baseline = first->memory_reading();
  else
    co_return;
  const auto started = clock->now_steady();
  const auto* base = std::get_if<Sensed>(&baseline);
  while (true) {
    auto self = weak.lock();
    if (!self) co_return;
    bool polled = false, ambiguous = false;
    {
      std::lock_guard lock(self->instants_mutex_);
      polled = self->fresh(self->polled_at_);
      ambiguous = self->fresh(self->ambiguous_at_);
    }
    if (!polled || !ambiguous) co_return;
    if (co_await self->ask(true) == AskedAgent::Unreachable) co_return;
    const FixReading r = self->memory_reading();
    if (const auto* s = std::get_if<Sensed>(&r);
        s && s->fix.accuracy && (!base || !base->fix.accuracy || *base->fix.accuracy > *s->fix.accuracy)) {
      VLOG_INFO(kLocation,
                "the location agent's best-accuracy reading arrived; re-grading the undecided "
                "fence now");
      self->bump_if_set();
      co_return;
    }
    if (clock->now_steady() - started > kChaseBound) co_return;
    self.reset();
    co_await clock->sleep_for(kKeepAskingEvery);
  }
}

asio::awaitable<FixReading> AgentFixSource::current_fix() {
  bool precise = false;
  {
    std::lock_guard lock(instants_mutex_);
    polled_at_ = deps_.clock->now_steady();
    precise = fresh(ambiguous_at_);
  }
  const AskedAgent asked = co_await ask(precise);
  if (asked != AskedAgent::Placed && !keep_asking_.exchange(true))
    tasks_.spawn("keep-asking", keep_asking_while_unplaced());
  co_return co_await compose(memory_reading(), true);
}

asio::awaitable<FixReading> AgentFixSource::precise_fix() {
  co_return co_await compose(memory_reading(), false);
}

asio::awaitable<std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>>>
AgentFixSource::audible_radios(bool may_scan) {
  namespace ws = vantrel_platform::wifi::wifi_scan;
  auto guard = co_await radio_mutex_.lock();
  auto heard = [this](const ws::WifiScanRead& read,
                      SteadyTime at) -> std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>> {
    const auto* h = std::get_if<ws::Heard>(&read.outcome);
    if (!h || h->access_points.empty()) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->now_steady() - at) >= kScanReuse)
      return std::nullopt;
    std::vector<vantrel_platform::wifi::bssid::Bssid> out;
    for (const auto& ap : h->access_points) out.push_back(ap.bssid);
    return out;
  };
  if (last_scan_)
    if (auto cached = heard(last_scan_->first, last_scan_->second)) co_return cached;
  if (!may_scan || !deps_.radios) co_return std::nullopt;
  ws::WifiScanRead read = co_await deps_.radios();
  last_scan_ = std::make_pair(read, deps_.clock->now_steady());
  co_return heard(last_scan_->first, last_scan_->second);
}

asio::awaitable<FixReading> AgentFixSource::compose(FixReading reading, bool may_scan) {
  if (const auto* s = std::get_if<Sensed>(&reading)) {
    provenance_.record(FixProvenance{FixOrigin::OperatingSystem, std::nullopt});
    if (!deps_.places) co_return reading;
    bool due = false;
    {
      auto guard = co_await radio_mutex_.lock();
      due = !learned_at_ || std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->now_steady() -
                                                                             *learned_at_) >= kOwnFixLearning;
    }
    if (!due) co_return reading;
    auto radios = co_await audible_radios(may_scan);
    if (!radios) co_return reading;
    auto fingerprint = deps_.places->fingerprint(*radios);
    if (!fingerprint) co_return reading;
    auto learn = [places = deps_.places, scan = std::move(*fingerprint), fix = s->fix] {
      places->learn(scan, {fix.latitude, fix.longitude, fix.accuracy}, FixOrigin::OperatingSystem);
    };
    co_await on_places_pool(std::move(learn));
    auto guard = co_await radio_mutex_.lock();
    learned_at_ = deps_.clock->now_steady();
    co_return reading;
  }
  if (!deps_.places) co_return reading;
  auto radios = co_await audible_radios(may_scan);
  if (!radios) co_return reading;
  auto fingerprint = deps_.places->fingerprint(*radios);
  if (!fingerprint) co_return reading;
  auto recall = [places = deps_.places, scan = std::move(*fingerprint)] {
    return std::make_pair(places->recall(scan), scan.size());
  };
  auto [place, radio_count] = co_await on_places_pool(std::move(recall));
  if (!place) co_return reading;
  VLOG_DEBUG(
      kActivation,
      "[VantrelActivation] geofence answered from the learned place map — the location service was not asked",
      {"radios", static_cast<std::uint64_t>(radio_count)},
      {"learned_as", place->learned_as ? std::string(origin_label(*place->learned_as)) : ""});
  provenance_.record(FixProvenance{FixOrigin::Remembered, place->learned_as});
  co_return Sensed{Fix{place->latitude, place->longitude, place->accuracy_meters}};
}

asio::awaitable<void> AgentFixSource::learn_place(FixReading reading) {
  const auto* s = std::get_if<Sensed>(&reading);
  if (!s || !s->fix.accuracy || !deps_.places) co_return;
  auto radios = co_await audible_radios(false);
  if (!radios) co_return;
  auto fingerprint = deps_.places->fingerprint(*radios);
  if (!fingerprint) co_return;
  // Reads the map, and files the place when the borrowed fix improves it or more radios are heard.
  auto file = [places = deps_.places, scan = std::move(*fingerprint), fix = s->fix] {
    const auto known = places->known_here(scan);
    const bool improves = !known || !known->accuracy_meters || *fix.accuracy < *known->accuracy_meters;
    const bool denser = known && known->radio_count < scan.size();
    if (!improves && !denser) return;
    VLOG_DEBUG(kLocation, "filing this place", {"accuracy_m", *fix.accuracy},
               {"radios", static_cast<std::uint64_t>(scan.size())}, {"improves", improves},
               {"denser", denser});
    if (improves)
      places->learn(scan, {fix.latitude, fix.longitude, fix.accuracy}, FixOrigin::Borrowed);
    else
      places->learn(scan, {known->latitude, known->longitude, known->accuracy_meters},
                    known->learned_as.value_or(FixOrigin::Borrowed));
  };
  co_await on_places_pool(std::move(file));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> AgentFixSource::on_places_pool(F job) {
  if (!deps_.blocking) co_return job();
  co_return co_await rt::spawn_blocking(deps_.blocking, std::move(job));
}

// ---- The ladder -----------------------------------------------------------------------------------

LadderFixSource::LadderFixSource(std::shared_ptr<FixSource> agent, BorrowInbox inbox, ObserveFunction observe,
                                 rt::Clock& clock, rt::SteadyDuration observe_ttl)
    : agent_(std::move(agent)),
      inbox_(std::move(inbox)),
      observe_(std::move(observe)),
      clock_(clock),
      observe_ttl_(observe_ttl),
      unreadable_cause_(clock),
      borrowed_from_(clock) {}

asio::awaitable<FixReading> LadderFixSource::borrow_now() {
  if (!inbox_.cache->has_push()) {
    borrowed_from_.clear();
    co_return NoFix{};
  }
  const std::uint64_t generation = inbox_.changes->generation();
  borrowed_fix::LocalObservations local;
  {
    auto guard = co_await observations_mutex_.lock();
    const auto now = clock_.now_steady();
    if (observed_ && observed_->generation == generation && now - observed_->at < observe_ttl_) {
      local = observed_->local;
    } else {
      local = co_await observe_();
      observations_made_.fetch_add(1);
      observed_ = Observed{now, generation, local};
    }
  }
  auto outcome = inbox_.cache->borrowed_fix(std::move(local));
  if (!outcome) {
    VLOG_DEBUG(kActivation, "[VantrelActivation] no borrow: nothing authorises one right now",
               {"reason", std::string(borrowed_fix::refusal_name(outcome.error()))});
    borrowed_from_.clear();
    co_return NoFix{};
  }
  const auto& r = *outcome;
  VLOG_INFO(kActivation, "[VantrelActivation] adopted a co-present device's fix", {"from", r.device_id},
            {"proven_by", std::string(borrowed_fix::proximity_name(r.proven_by))},
            {"peer_accuracy_m", r.peer_accuracy_m}, {"proof_range_m", r.proof_range_m},
            {"rssi_dbm", r.ble_rssi_dbm ? std::to_string(*r.ble_rssi_dbm) : std::string("none")},
            {"adopted_accuracy_m", r.adopted_accuracy_m},
            {"fix_age_s", std::chrono::duration<double>(r.fix_age).count()}, {"held", r.anchor_holds},
            {"radios_now", static_cast<std::uint64_t>(r.radios_now)},
            {"radios_base", static_cast<std::uint64_t>(r.radios_base)});
  borrowed_from_.record(r);
  Fix fix;
  if (r.position) {
    fix.latitude = r.position->latitude;
    fix.longitude = r.position->longitude;
    if (r.position->accuracy_meters > 0) fix.accuracy = r.position->accuracy_meters;
  } else {
    co_return NoFix{};
  }
  co_return Sensed{fix};
}

asio::awaitable<FixReading> LadderFixSource::current_fix() {
  FixReading agent = co_await agent_->current_fix();
  if (std::holds_alternative<Sensed>(agent)) {
    borrowed_from_.clear();
    unreadable_cause_.record(std::nullopt);
    co_return agent;
  }
  FixReading borrowed = co_await borrow_now();
  if (std::holds_alternative<Sensed>(borrowed)) {
    unreadable_cause_.record(std::nullopt);
    co_return borrowed;
  }
  unreadable_cause_.record(agent_->fix_unreadable().value_or(UnreadableCause::Unnamed));
  co_return agent;
}

asio::awaitable<FixReading> LadderFixSource::precise_fix() {
  FixReading r = co_await agent_->precise_fix();
  if (std::holds_alternative<Sensed>(r)) unreadable_cause_.record(std::nullopt);
  co_return r;
}

asio::awaitable<FixReading> LadderFixSource::borrowed_reading() {
  FixReading r = co_await borrow_now();
  if (std::holds_alternative<Sensed>(r)) {
    unreadable_cause_.record(std::nullopt);
    co_await agent_->learn_place(r);
  }
  co_return r;
}

std::optional<FixProvenance> LadderFixSource::fix_provenance() const {
  if (borrowed_from_.current()) return FixProvenance{FixOrigin::Borrowed, std::nullopt};
  return agent_->fix_provenance();
}

std::optional<UnreadableCause> LadderFixSource::fix_unreadable() const {
  auto c = unreadable_cause_.current();
  return c ? *c : std::nullopt;
}

bool LadderFixSource::provider_absent() const {
  return agent_->provider_absent() && !borrowed_from_.current();
}

std::optional<std::string> LadderFixSource::borrowed_from() const {
  auto p = borrowed_from_.current();
  if (!p) return std::nullopt;
  return p->device_id;
}

asio::awaitable<borrowed_fix::LocalObservations> observe_locally(
    std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>> radios, rt::Clock& clock) {
  borrowed_fix::LocalObservations local;
  if (radios && !radios->empty()) {
    std::vector<std::string> texts;
    for (const auto& b : *radios) texts.push_back(b.canonical());
    auto hashes = vault_enrollment::hash_bssids(texts);
    if (!hashes) {
      VLOG_DEBUG(kActivation,
                 "co-presence: cannot salt the visible radios, so the AP-overlap check cannot run",
                 {"error", hashes.error().message});
    } else {
      std::vector<std::string> hex;
      for (const auto& h : *hashes) hex.push_back(h.to_hex());
      local.ap_hashes = std::move(hex);
    }
  }
  local.ble = ble_proximity::shared_ble_proximity().co_presence_at(clock.now_steady());
  co_return local;
}

// ---- The leaf stream ------------------------------------------------------------------------------

namespace {

enum class AnsweredBy { Free, Borrowed, Escalated, Precise };
std::string_view answered_name(AnsweredBy a) {
  switch (a) {
    case AnsweredBy::Free:
      return "Free";
    case AnsweredBy::Borrowed:
      return "Borrowed";
    case AnsweredBy::Escalated:
      return "Escalated";
    case AnsweredBy::Precise:
      return "Precise";
  }
  return "Free";
}

struct Resolved {
  std::uint8_t verdict = vantrel_core::geofence::kNoVerdict;
  bool opened = false;
};

class GeofenceLeafStream final : public LeafStream {
 public:
  GeofenceLeafStream(vantrel_core::geofence::GeofenceLeaf leaf, std::shared_ptr<FixSource> source,
                     rt::Clock& clock, rt::SteadyDuration poll)
      : leaf_(std::move(leaf)), source_(std::move(source)), clock_(clock), poll_(poll) {}

  asio::awaitable<std::optional<LeafState>> next() override {
    using namespace asio::experimental::awaitable_operators;
    if (!set_up_) {
      set_up_ = true;
      changes_ = source_->changes();
    }
    while (true) {
      if (passed_) {
        if (changes_) {
          co_await (clock_.sleep_for(poll_) || changes_->changed());
        } else {
          co_await clock_.sleep_for(poll_);
        }
      }
      passed_ = true;
      const LeafState state = co_await pass();
      if (!last_ || *last_ != state) {
        last_ = state;
        co_return state;
      }
    }
  }

 private:
  Resolved resolve(const FixReading& r, const std::optional<vantrel_core::geofence::VaultKey>& key) const {
    std::optional<vantrel_core::geofence::PositionFix> fix;
    if (const auto* s = std::get_if<Sensed>(&r))
      fix = vantrel_core::geofence::PositionFix{s->fix.latitude, s->fix.longitude, s->fix.accuracy};
    const auto readings = vantrel_core::geofence::resolve_geofence_leaves({leaf_}, fix, key);
    if (readings.empty()) return {};
    return {readings[0].verdict, readings[0].unsealed};
  }

  asio::awaitable<LeafState> pass() {
    auto key_bytes = vault_enrollment::vault_key_bytes();
    std::optional<vantrel_core::geofence::VaultKey> key;
    if (key_bytes && *key_bytes)
      key = vantrel_core::geofence::VaultKey((**key_bytes).data(), (**key_bytes).size());
    auto& demand = shared_precision_demand();
    auto& wanted = shared_fix_wanted();

    FixReading r1 = co_await source_->current_fix();
    if (source_->can_borrow() && (source_->fix_unreadable() || source_->borrowed_from()))
      wanted.record(clock_.now_steady());
    else
      wanted.clear();
    const Resolved s1 = resolve(r1, key);
    std::uint8_t verdict = s1.verdict;
    AnsweredBy by = AnsweredBy::Free;
    FixReading reading = r1;
    if (s1.verdict != vantrel_core::geofence::kUndecided) {
      demand.clear();
      bool decided = false;
      if (std::holds_alternative<NoFix>(r1) && s1.opened) {
        FixReading r3 = co_await source_->precise_fix();
        if (std::holds_alternative<Sensed>(r3)) {
          verdict = resolve(r3, key).verdict;
          by = AnsweredBy::Precise;
          reading = r3;
          decided = true;
        }
      }
      if (!decided) {
        verdict = s1.verdict;
        by = AnsweredBy::Free;
      }
    } else {
      source_->note_ambiguous_fix();
      FixReading best = r1;
      FixReading r2 = co_await source_->borrowed_reading();
      bool settled = false;
      if (const auto* s2 = std::get_if<Sensed>(&r2)) {
        const Resolved rs2 = resolve(r2, key);
        if (rs2.verdict != vantrel_core::geofence::kUndecided) {
          demand.clear();
          verdict = rs2.verdict;
          by = AnsweredBy::Borrowed;
          reading = r2;
          settled = true;
        } else if (s2->fix.accuracy) {
          const auto* b = std::get_if<Sensed>(&best);
          if (!b || !b->fix.accuracy || *b->fix.accuracy > *s2->fix.accuracy) best = r2;
        }
      }
      if (!settled) {
        demand.record(clock_.now_steady());
        FixReading r3 = co_await source_->precise_fix();
        if (!std::holds_alternative<Sensed>(r3)) {
          verdict = vantrel_core::geofence::kUndecided;
          by = AnsweredBy::Escalated;
          reading = best;
        } else {
          demand.clear();
          verdict = resolve(r3, key).verdict;
          by = AnsweredBy::Precise;
          reading = r3;
        }
      }
    }
    const LeafState state = verdict == vantrel_core::geofence::kInside    ? LeafState::True
                            : verdict == vantrel_core::geofence::kOutside ? LeafState::False
                                                                          : LeafState::Unknown;
    if (!last_ || *last_ != state) log_state(state, by, reading);
    co_return state;
  }

  void log_state(LeafState state, AnsweredBy by, const FixReading& reading) const {
    const auto provenance = source_->fix_provenance();
    std::optional<double> accuracy;
    if (const auto* s = std::get_if<Sensed>(&reading)) accuracy = s->fix.accuracy;
    const auto claim = source_->attachment_claim();
    VLOG_INFO(kActivation, "[VantrelActivation] geofence state", {"geofence_id", leaf_.geofence_id},
              {"state", std::string(vantrel_core::activation::state_name(state))},
              {"accuracy_m", accuracy ? number_text(*accuracy) : ""},
              {"answered_by", std::string(answered_name(by))}, {"borrow_rung", source_->can_borrow()},
              {"borrowed_from", source_->borrowed_from().value_or("")},
              {"fix_origin", provenance ? std::string(origin_label(provenance->origin)) : ""},
              {"remembered_as", provenance && provenance->remembered_as
                                    ? std::string(origin_label(*provenance->remembered_as))
                                    : ""},
              {"paid_lookups_total", vantrel_daemon_shared::ichnaea::paid_lookups().load()},
              {"reading", std::string(reading_label(reading))},
              {"attachment", std::string(claim == AttachmentClaim::NeverAttached ? "NeverAttached"
                                         : claim == AttachmentClaim::Attached    ? "Attached"
                                                                                 : "NoClaim")},
              {"cause", cause_label(source_->fix_unreadable())});
  }

  vantrel_core::geofence::GeofenceLeaf leaf_;
  std::shared_ptr<FixSource> source_;
  rt::Clock& clock_;
  rt::SteadyDuration poll_;
  bool set_up_ = false;
  bool passed_ = false;
  std::optional<rt::WatchReceiver<std::uint64_t>> changes_;
  std::optional<LeafState> last_;
};

asio::awaitable<vantrel_platform::wifi::wifi_scan::WifiScanRead> scan_radios(asio::any_io_executor blocking) {
  auto access = network_sensor::wifi_access();
  if (!access || !access->reader) co_return vantrel_platform::wifi::wifi_scan::WifiScanRead{};
  auto reader = access->reader;
  auto job = [reader] { return reader->scan_now(); };
  co_return co_await rt::spawn_blocking(std::move(blocking), std::move(job));
}

struct SensingSlot {
  std::mutex mutex;
  std::optional<LocationAccess> access;
  std::optional<GeofenceSensing> sensing;
  std::optional<BorrowInbox> inbox;
};

// The production observation: the connected access point (read through the shared cache), hashed.
asio::awaitable<borrowed_fix::LocalObservations> observe_connected(rt::Clock& clock) {
  auto read = co_await network_sensor::read_current_bssid();
  std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>> radios;
  if (const auto* a = std::get_if<vantrel_platform::wifi::bssid::Associated>(&read))
    if (auto b = vantrel_platform::wifi::bssid::Bssid::parse(a->bssid)) radios.emplace().push_back(*b);
  co_return co_await observe_locally(std::move(radios), clock);
}
SensingSlot& slot() {
  static SensingSlot s;
  return s;
}

}  // namespace

std::unique_ptr<LeafStream> geofence_stream(vantrel_core::geofence::GeofenceLeaf leaf,
                                            std::shared_ptr<FixSource> source, rt::Clock& clock,
                                            rt::SteadyDuration poll) {
  return std::make_unique<GeofenceLeafStream>(std::move(leaf), std::move(source), clock, poll);
}

void install_location_access(LocationAccess access) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.access = std::move(access);
  s.sensing.reset();
  s.inbox.reset();
  if (s.access->clock)
    s.inbox = BorrowInbox{std::make_shared<borrowed_fix::BorrowedFixCache>(*s.access->clock),
                          std::make_shared<FixChangeSignal>()};
}

void withdraw_location_access() {
  std::optional<GeofenceSensing> sensing;
  std::optional<BorrowInbox> inbox;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.access.reset();
    sensing = std::exchange(s.sensing, std::nullopt);
    inbox = std::exchange(s.inbox, std::nullopt);
  }
  // Released outside the slot's lock: the sources' destructors abort their tasks.
}

std::optional<BorrowInbox> shared_borrow_inbox() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.inbox;
}

std::optional<GeofenceSensing> shared_sensing() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.sensing) return s.sensing;
  if (!s.access || !s.access->clock) return std::nullopt;
  const LocationAccess access = *s.access;
  auto blocking = access.blocking;
  AgentRungDeps deps{access.clock, access.executor,
                     [blocking](bool precise) { return lac::get_fix(blocking, precise); }};
  rt::Clock* clock = access.clock;
  deps.places = std::make_shared<learned_places::PlaceMemory>(
      std::make_shared<learned_places::SealedFileStore>(),
      [clock] { return static_cast<std::uint64_t>(std::max<std::int64_t>(clock->now_unix_ms() / 1000, 0)); });
  deps.radios = [blocking]() { return scan_radios(blocking); };
  deps.blocking = blocking;
  auto agent = std::make_shared<AgentFixSource>(std::move(deps));
  agent->set_change_signal(s.inbox->changes);
  auto observe = [clock]() { return observe_connected(*clock); };
  s.sensing = GeofenceSensing{std::make_shared<LadderFixSource>(agent, *s.inbox, std::move(observe), *clock),
                              access.poll, access.clock};
  return s.sensing;
}

}  // namespace vantrel_daemon_backend::geofence_sensor
