// One sync round: with a sync token held, take the checkpoint lock, load the checkpoint, check the
// account, finish a pending account-switch wipe, notice a changed endpoint, then push pending
// profile edits first, pull (stubs filled from the shipped lists), merge the pulled rows, save,
// build and send the push, re-send whole the lists the server lacks, settle the answers and save.
// A round never loops: what it leaves undone the next round picks up.
//
// The engine is generic over its catalog (SyncCatalog), its transport and its clock; the daemon uses
// its Backend, the gRPC transport and its judged clock. No catalog lock is held across a network
// call or an await, and every write batch opens and ends without a suspension point in between.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/client.h"
#include "sync/engine/catalog.h"
#include "sync/state/checkpoint.h"
#include "sync/transport.h"

namespace vantrel_sync::engine {

namespace pb = ::vantrel_daemon_protobuf;

// The outcome of a round: why it failed (or what failed after the pull was applied), and whether
// the catalog changed (the caller re-enforces then). A skipped round has neither.
struct FullSync {
  std::optional<std::string> error;
  bool catalog_changed = false;
  // Pulled rows this build cannot read: skipped, and named in the checkpoint until readable copies
  // replace them (this round's and earlier ones').
  std::uint64_t unreadable_rows = 0;
  // Local changes kept out of the push because the account would grow past what a device can pull
  // (HeldBack::message), for the user; none when everything went.
  std::optional<std::string> held_back;
  // The account holds more than one pull carries, so nothing reaches this device (kPullTooLarge), for
  // the user; none when the pull came.
  std::optional<std::string> pull_too_large;
  // The round's pull got its answer.
  bool pulled = false;
  // Writes the server refused for a revision this device had not seen (a delete elsewhere, a write
  // that crossed this one), rebased onto it: they are still to push, and the caller runs the next
  // round at once rather than leave them for whatever asks next.
  std::uint64_t push_rebased = 0;
  // The round failed because this device could not store what it got (a read-only or full folder):
  // nothing it could not store was applied, and it is worth trying again as soon as the folder takes
  // writes again.
  bool store_failed = false;
};

// The points between a round's steps at which what it wrote so far is all there is on disk: where a
// test ends a round as a crash would (EngineEnv::stop_at).
enum class RoundPoint : std::uint8_t {
  PushFirstReady,     // push-first's writes are named; nothing sent yet
  PushFirstAnswered,  // the cloud took push-first's writes; nothing of its answer recorded
  PushFirstSettled,   // push-first's answer settled the catalog; the checkpoint not saved yet
  PullAnswered,       // the pull's answer is here; nothing of it applied
  PullApplied,        // the pulled rows are stored; the checkpoint not saved yet
  PushReady,          // the push's writes are named; nothing sent yet
  PushAnswered,       // the cloud took the push; nothing of its answer recorded
  PushSettled,        // the push's answer settled the catalog; the checkpoint not saved yet
};

// What the user is told when the account holds more than a pull carries.
std::string pull_too_large_text(std::size_t limit);

// The round's collaborators; every empty one is the process's own.
struct EngineEnv {
  vantrel_runtime::Clock* clock = nullptr;  // the wall clock (trace ids; locks when no lock clock)
  // The time locks are judged by, Unix milliseconds: the daemon's lock clock. `clock` when empty.
  std::function<std::int64_t()> lock_now_ms;
  vantrel_runtime::RandomSource* random = nullptr;
  std::optional<state::IdentitySources> identity;
  std::function<std::string()> endpoint;  // client::vantrel_sync_uri
  // The round's transport, carrying the round's trace id and the store's token.
  using TransportFactory = std::function<std::shared_ptr<transport::SyncTransport>(
      std::shared_ptr<auth::SyncJwtStore>, std::optional<std::string> trace_id)>;
  TransportFactory transport;  // GrpcTransport over `cloud`
  client::CallEnv cloud;
  // Where the pull answer's telemetry hint goes (remote_ratio::accept).
  std::function<void(const pb::PullChangesResponse&)> accept_hint;
  // The checkpoint; the installed resolver's path when none.
  std::optional<std::filesystem::path> checkpoint;
  // The most the account may hold as one whole pull after a push (bytes); 0 for kAccountPullBudget.
  std::size_t account_pull_budget = 0;
  // Tests only: answering true at a point ends the round there at once, writing nothing more, as a
  // process killed at that point would.
  std::function<bool(RoundPoint)> stop_at;
};

// Takes the checkpoint lock itself. Never fails: every failure is the outcome's error.
asio::awaitable<FullSync> run_full_sync(SyncCatalog& catalog, std::shared_ptr<auth::SyncJwtStore> tokens,
                                        bool vault_key_present, EngineEnv env = {});
// The same round for a caller that already holds the checkpoint lock.
asio::awaitable<FullSync> run_full_sync_holding(state::CheckpointLock& lock, SyncCatalog& catalog,
                                                std::shared_ptr<auth::SyncJwtStore> tokens,
                                                bool vault_key_present, EngineEnv env = {});

inline constexpr std::string_view kAccountMismatch =
    "cloud_sync: the sync token belongs to a different account than this device's checkpoint (an account "
    "switch "
    "did not finish); nothing is synced until it does";
inline constexpr std::string_view kSubjectUnreadable =
    "cloud_sync: the sync token's account cannot be read, and this device's checkpoint belongs to an "
    "account; "
    "nothing is synced until a token of that account is held";

}  // namespace vantrel_sync::engine
