// What the engine's tests share: row builders, and a device (an in-memory catalog, its own
// checkpoint folder, a fake clock and random source) that runs rounds against a transport.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/domain.h"
#include "core/proto_form.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "sync/auth.h"
#include "sync/engine/round.h"
#include "sync/engine/testing/memory_catalog.h"
#include "sync/engine/testing/model_transport.h"
#include "tests/fakes/cloud/cloud_model.h"

namespace vantrel_sync::engine::testing {

namespace domain = vantrel_core::domain;

inline constexpr std::int64_t kNowMs = 1'700'000'000'000;
inline constexpr std::uint64_t kNow = kNowMs / 1000;

inline Profile profile(std::string id, std::vector<std::string> sites = {}) {
  Profile p;
  p.id = id;
  p.name = "Profile " + id;
  p.rules.blocked_websites = std::move(sites);
  return p;
}

// Enabled under a timer lock that runs an hour past `now`: restricted, not lapsed.
inline Profile locked(Profile p, std::uint64_t now = kNow) {
  p.enabled = true;
  p.lock = domain::LockType{domain::TimerLock{3600, now + 3600}};
  return p;
}

inline BlockList list(std::string id, std::vector<std::string> entries,
                      domain::BlockListKind kind = domain::BlockListKind::Websites) {
  BlockList l;
  l.id = id;
  l.name = "List " + id;
  l.kind = kind;
  l.entries = std::move(entries);
  return l;
}

inline std::string account_token(const std::string& sub = "user-1") {
  return vantrel_test::fake_cloud::make_test_token("https://id.test", sub, kNow + 86400);
}

inline std::shared_ptr<auth::SyncJwtStore> token_store(const std::string& sub = "user-1") {
  auto store = auth::new_store();
  auth::set_jwt_if_changed(*store, account_token(sub));
  return store;
}

// One device: its catalog, checkpoint folder and seams.
struct Device {
  explicit Device(std::filesystem::path dir, std::uint64_t seed = 1) : folder(std::move(dir)), random(seed) {
    std::filesystem::create_directories(folder);
    env.clock = &clock;
    env.random = &random;
    state::IdentitySources identity;
    const std::string id = "0000000" + std::to_string(seed) + "-0000-4000-8000-000000000000";
    identity.getenv = [id](std::string_view name) -> std::optional<std::string> {
      if (name == "VANTREL_DEVICE_ID") return id;
      return std::nullopt;
    };
    identity.host_name = [] { return std::optional<std::string>("test-host"); };
    env.identity = identity;
    env.endpoint = [] { return std::string("http://127.0.0.1:1"); };
    env.accept_hint = [](const pb::PullChangesResponse&) {};
    env.checkpoint = folder / "vantrel_sync_state.json";
  }

  std::filesystem::path checkpoint() const { return *env.checkpoint; }
  state::SyncState saved() const {
    auto s = state::load_unlocked_at(checkpoint());
    EXPECT_TRUE(s.has_value());
    return s ? *s : state::SyncState{};
  }

  FullSync round(vantrel_runtime::Runtime& rt, std::shared_ptr<auth::SyncJwtStore> tokens) {
    return rt.block_on(run_full_sync(catalog, std::move(tokens), false, env));
  }

  std::filesystem::path folder;
  MemoryCatalog catalog;
  vantrel_runtime::FakeClock clock{kNowMs};
  vantrel_runtime::FakeRandom random;
  EngineEnv env;
};

inline std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vantrel-sync-" + name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline pb::Profile pb_profile(const Profile& p) {
  return vantrel_core::encode::profile(p);
}
inline pb::BlockList pb_list(const BlockList& l) {
  return vantrel_core::encode::block_list(l);
}

}  // namespace vantrel_sync::engine::testing
