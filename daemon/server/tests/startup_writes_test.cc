// The store writes of start-up: the registration of the stored profiles saves profiles.json once, at
// the end of construction, or (as the daemon does) only when `write_startup_stores` is called after
// the listener serves. Nothing owed is lost, and later saves of the same thread are written at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/executor/test_executor.h"
#include "daemon/server/helper/testing/fake_privileged_calls.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "platform/resolver/fake_resolver_control.h"

namespace vantrel_daemon_server {
namespace {

namespace fs = std::filesystem;
namespace storage = vantrel_daemon_backend::storage;
using vantrel_core::domain::Profile;

Profile profile(std::string id) {
  Profile p;
  p.id = id;
  p.name = "Profile " + id;
  p.rules.blocked_websites = {id + ".example"};
  return p;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The store file that rows by id make, in the order of their ids.
std::string document_of(const std::map<std::string, std::string>& rows) {
  std::string out = "{\n  \"profiles\": [\n";
  bool first = true;
  for (const auto& [id, row] : rows) {
    if (!std::exchange(first, false)) out += ",\n";
    out += row;
  }
  return out + "\n  ],\n  \"schema_version\": 3\n}";
}

// Writes the rows as the store file, as they lie.
void seed_rows(const std::map<std::string, std::string>& rows) {
  std::vector<std::string_view> views;
  for (const auto& [id, row] : rows) views.push_back(row);
  ASSERT_TRUE(storage::save_profile_rows(views));
}

class StartupWrites : public ::testing::Test {
 protected:
  StartupWrites() {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("vantrel-startup-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_ / "data");
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", root_.c_str(), 1);
    storage::reset_store_registries_for_test();
    // Two stored profiles, and no backup yet: a save of the store leaves one (profiles.json.bak).
    EXPECT_TRUE(storage::save_profiles({{"a", profile("a")}, {"b", profile("b")}}));
    fs::remove(backup());
    storage::reset_store_registries_for_test();
  }
  ~StartupWrites() override {
    stop();
    runtime_.shutdown();
    storage::reset_store_registries_for_test();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Ends the server started last (its tasks first), so that another can start.
  void stop() {
    if (tasks_) {
      tasks_->abort_all();
      tasks_->wait_idle(std::chrono::seconds(5));
    }
    server_.reset();
    tasks_.reset();
    storage::reset_store_registries_for_test();
  }

  VantrelDaemonServer& start(bool writes_after_serving) {
    tasks_ = std::make_unique<vantrel_runtime::TaskSet>(runtime_.executor());
    ServerEnv env;
    env.runtime = &runtime_;
    env.tasks = tasks_.get();
    env.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
        std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
    env.privileged = std::make_shared<testing::FakePrivilegedCalls>();
    env.resolver = std::make_shared<vantrel_platform::resolver::FakeResolverControl>();
    env.startup_writes_after_serving = writes_after_serving;
    server_ = VantrelDaemonServer::create(env);
    return *server_;
  }

  template <class T>
  T run(asio::awaitable<T> call) {
    return runtime_.block_on(std::move(call));
  }

  fs::path store() const { return root_ / "data" / "profiles.json"; }
  fs::path backup() const { return root_ / "data" / "profiles.json.bak"; }

 private:
  fs::path root_;
  vantrel_runtime::Runtime runtime_{{.name = "startup-test", .worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<vantrel_runtime::TaskSet> tasks_;
  std::shared_ptr<VantrelDaemonServer> server_;
};

TEST_F(StartupWrites, WithoutDeferringTheHydrationSavesTheStoreDuringConstruction) {
  auto& server = start(false);
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(server.backend().get_all_profiles().size(), 2u);
  server.write_startup_stores();  // nothing held: a no-op
}

TEST_F(StartupWrites, DeferredTheStoreIsWrittenOnceWhenAskedAndLaterSavesAreNotHeld) {
  const std::string stored = read(store());
  auto& server = start(true);
  // Registered and compiled, but nothing written yet.
  EXPECT_EQ(server.backend().get_all_profiles().size(), 2u);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(read(store()), stored);

  server.write_startup_stores();
  ASSERT_TRUE(fs::exists(backup()));
  EXPECT_EQ(read(backup()), stored);
  fs::remove(backup());
  server.write_startup_stores();  // the second time writes nothing
  EXPECT_FALSE(fs::exists(backup()));

  // A save made later on the same thread is no longer owed to the start-up's batch: it lands at once.
  ASSERT_TRUE(server.backend().register_profile(profile("c")));
  EXPECT_NE(read(store()).find("c.example"), std::string::npos);
  storage::reset_store_registries_for_test();
  EXPECT_EQ(storage::load_profiles().profiles.size(), 3u);
}

// The start-up write gives way to the first ListProfiles: without one it waits no longer than it is
// allowed to; once one was answered it goes ahead at once. The store is written only when asked, after.
TEST_F(StartupWrites, TheWriteWaitsForTheFirstListAndNoLonger) {
  const std::string stored = read(store());
  auto& server = start(true);
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  server.wait_for_first_list(milliseconds(150));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(30));

  auto listed = run(server.list_profiles({{}, {}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->profiles_size(), 2);
  const auto t1 = std::chrono::steady_clock::now();
  server.wait_for_first_list(std::chrono::minutes(10));  // returns at once, not in 10 minutes
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(30));
  EXPECT_EQ(read(store()), stored);
  server.write_startup_stores();
  EXPECT_EQ(read(backup()), stored);
}

// Rows registration kept as read are written back as the file holds them; a row registration changed
// (a timer lock starts when it is first registered) is rendered again, so the file holds what memory
// holds.
TEST_F(StartupWrites, ARowThatRegistrationChangedIsWrittenAsMemoryHoldsIt) {
  Profile timer = profile("t");
  timer.lock = vantrel_core::domain::TimerLock{600, std::nullopt};
  // Icons registration does not carry (one for a host no site of the profile names) are dropped.
  Profile icons = profile("i");
  icons.rules.website_icons = {{"i.example", "png"}, {"unnamed.example", "png"}};
  ASSERT_TRUE(storage::save_profiles({{"a", profile("a")}, {"b", profile("b")}, {"i", icons}, {"t", timer}}));
  storage::reset_store_registries_for_test();
  auto& server = start(true);
  server.write_startup_stores();
  const auto registered = server.backend().get_profile("t");
  ASSERT_TRUE(registered.has_value());
  ASSERT_TRUE(std::get<vantrel_core::domain::TimerLock>(*registered->lock).expires_at_unix.has_value());

  storage::reset_store_registries_for_test();
  const auto stored = storage::load_profiles();
  ASSERT_EQ(stored.profiles.size(), 4u);
  EXPECT_EQ(stored.profiles.at("t"), *registered);
  ASSERT_NE(server.backend().get_profile("i")->rules.website_icons, icons.rules.website_icons);
  EXPECT_EQ(stored.profiles.at("i"), *server.backend().get_profile("i"));
  EXPECT_EQ(stored.profiles.at("a"), *server.backend().get_profile("a"));
  EXPECT_EQ(stored.row_texts.at("b"), storage::render_profile_row(profile("b")));
}

// After the start-up write a small store keeps its rows as the file held them: a later write writes
// them byte for byte, and a row laid out by another hand is written as it lies.
TEST_F(StartupWrites, LaterWritesLayOutTheKeptRowsAsTheFileHeldThem) {
  const std::string by_hand = storage::render_profile_row(profile("h"));
  const auto colon = by_hand.find("\"name\": ");
  ASSERT_NE(colon, std::string::npos);
  const std::string other_layout = by_hand.substr(0, colon) + "\"name\":  " + by_hand.substr(colon + 8);
  {
    const std::string a = storage::render_profile_row(profile("a"));
    const std::string b = storage::render_profile_row(profile("b"));
    const std::vector<std::string_view> rows{a, b, other_layout};
    ASSERT_TRUE(storage::save_profile_rows(rows));
  }
  storage::reset_store_registries_for_test();
  auto& server = start(true);
  server.write_startup_stores();

  ASSERT_TRUE(server.backend().register_profile(profile("c")));
  const std::string expected = "{\n  \"profiles\": [\n" + storage::render_profile_row(profile("a")) + ",\n" +
                               storage::render_profile_row(profile("b")) + ",\n" +
                               storage::render_profile_row(profile("c")) + ",\n" + other_layout +
                               "\n  ],\n  \"schema_version\": 3\n}";
  EXPECT_EQ(read(store()), expected);
  EXPECT_NE(expected.find("\"name\":  \"Profile h\""), std::string::npos);
}

// A store large enough that its kept rows are laid out again on several threads, through more runs than
// a write holds laid out at once: every write is the document its rows make, byte for byte, with the
// rows laid out by another hand written as they lie.
TEST_F(StartupWrites, ALargeStoreIsWrittenRunByRunAsItsRows) {
  std::map<std::string, std::string> rows;  // by id: the row as the file must hold it
  auto sized = [](std::string id, int sites) {
    Profile p = profile(id);
    for (int j = 0; j < sites; ++j)
      p.rules.blocked_websites.push_back("site-" + std::to_string(j) + "-" + id + ".example.org");
    return p;
  };
  for (int i = 0; i < 4000; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04d", i);
    std::string row = storage::render_profile_row(sized(id, 4 + i % 17));
    if (i % 500 == 7) {
      const auto colon = row.find("\"name\": ");
      ASSERT_NE(colon, std::string::npos);
      row = row.substr(0, colon) + "\"name\":  " + row.substr(colon + 8);
    }
    rows.emplace(id, std::move(row));
  }
  // Where two documents first differ (npos: nowhere); a diff of megabytes is no use to read.
  auto first_difference = [](const std::string& a, const std::string& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? std::string::npos
                                                       : static_cast<std::size_t>(at.first - a.begin());
  };
  auto document = [&rows] { return document_of(rows); };
  seed_rows(rows);
  if (HasFatalFailure()) return;
  const std::string seeded = read(store());
  ASSERT_GT(seeded.size(), std::size_t{5} << 20);
  ASSERT_EQ(first_difference(seeded, document()), std::string::npos);
  storage::reset_store_registries_for_test();
  auto& server = start(true);
  server.write_startup_stores();
  EXPECT_EQ(first_difference(read(store()), seeded), std::string::npos);

  // Now kept compact: a new row in the middle, then a changed one near the end.
  for (const auto& [id, changed] :
       {std::pair{"p1234a", sized("p1234a", 9)}, std::pair{"p3999", sized("p3999", 2)}}) {
    ASSERT_TRUE(server.backend().register_profile(changed));
    rows[id] = storage::render_profile_row(*server.backend().get_profile(id));
    ASSERT_EQ(first_difference(read(store()), document()), std::string::npos) << id;
  }
}

// A store just past the size that keeps its rows laid out keeps them compact; shrunk below it, the
// rows are laid out once and kept so. Each write is the document its rows make, byte for byte, on
// both sides of that size.
TEST_F(StartupWrites, AStoreShrunkToASmallOneKeepsItsRowsAsTheFileHoldsThem) {
  std::map<std::string, std::string> rows;  // by id: the row as the file must hold it
  for (int i = 0; i < 501; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04d", i);
    std::string row = storage::render_profile_row(profile(id));
    if (i % 100 == 7) {
      const auto colon = row.find("\"name\": ");
      ASSERT_NE(colon, std::string::npos);
      row = row.substr(0, colon) + "\"name\":  " + row.substr(colon + 8);
    }
    rows.emplace(id, std::move(row));
  }
  auto document = [&rows] { return document_of(rows); };
  seed_rows(rows);
  if (HasFatalFailure()) return;
  storage::reset_store_registries_for_test();
  auto& server = start(true);
  server.write_startup_stores();
  ASSERT_EQ(read(store()), document());

  // 501 rows, then 500 (laid out from here on) and 499, then a changed row and a new one.
  for (const char* gone : {"p0003", "p0400"}) {
    server.backend().remove_profile(gone);
    rows.erase(gone);
    ASSERT_EQ(read(store()), document()) << gone;
  }
  Profile changed = profile("p0498");
  changed.name = "changed";
  ASSERT_TRUE(server.backend().register_profile(changed));
  rows["p0498"] = storage::render_profile_row(*server.backend().get_profile("p0498"));
  ASSERT_EQ(read(store()), document());
  ASSERT_TRUE(server.backend().register_profile(profile("p0001a")));
  rows["p0001a"] = storage::render_profile_row(*server.backend().get_profile("p0001a"));
  EXPECT_EQ(read(store()), document());
}

// The activity history's saves of the start (here: the two profiles its recovery compiles, seen for the
// first time) wait with
// the start-up write when it is deferred, and go as soon as it is done; without deferring, they go at once.
TEST_F(StartupWrites, TheActivityHistoryIsSavedAfterTheStartUpWriteWhenThatIsDeferred) {
  const auto path = storage::resource_manager::profile_activity_path();
  ASSERT_TRUE(path);
  auto appears = [&](std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!fs::exists(*path) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(*path);
  };
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "not deferred");
    fs::remove(*path);
    auto& server = start(deferred);
    run(server.recover_on_startup());  // compiles the stored profiles, as the daemon does before it serves
    if (deferred) {
      EXPECT_FALSE(appears(std::chrono::milliseconds(300)));
      server.write_startup_stores();
    }
    ASSERT_TRUE(appears(std::chrono::seconds(20)));
    EXPECT_NE(read(*path).find("Profile a"), std::string::npos);
    stop();
  }
}

}  // namespace
}  // namespace vantrel_daemon_server
