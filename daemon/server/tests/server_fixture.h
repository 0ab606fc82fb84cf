// A whole daemon server for handler tests: a private instance directory, the test executor, a
// scripted root helper and resolver (never this machine's), on a small runtime of its own.
//
//   testing::InstanceDir dir;                       // before the server: the stores live under it
//   testing::ServerFixture f("prefs-test", [](ServerEnv& env) { env.clock = &clock; });
//   auto r = f.run(f.server().get_notification_preferences({{}, {}}));
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "daemon/backend/storage/store_files.h"
#include "daemon/executor/test_executor.h"
#include "daemon/server/helper/testing/fake_privileged_calls.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "platform/resolver/fake_resolver_control.h"

namespace vantrel_daemon_server::testing {

// A temporary VANTREL_DAEMON_INSTANCE_DIR, removed with everything under it.
class InstanceDir {
 public:
  InstanceDir() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("vantrel-server-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", root_.c_str(), 1);
    vantrel_daemon_backend::storage::reset_store_registries_for_test();
  }
  ~InstanceDir() {
    vantrel_daemon_backend::storage::reset_store_registries_for_test();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  InstanceDir(const InstanceDir&) = delete;
  InstanceDir& operator=(const InstanceDir&) = delete;

  // A file of the data directory (made when missing).
  std::filesystem::path data(std::string_view name) const {
    std::filesystem::create_directories(root_ / "data");
    return root_ / "data" / std::string(name);
  }

 private:
  std::filesystem::path root_;
};

class ServerFixture {
 public:
  // `adjust` changes the environment before the server is built.
  explicit ServerFixture(std::string name, const std::function<void(ServerEnv&)>& adjust = nullptr)
      : runtime_({.name = std::move(name), .worker_threads = 2, .blocking_threads = 1}) {
    tasks_ = std::make_unique<vantrel_runtime::TaskSet>(runtime_.executor());
    auto owned = std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>();
    executor_ = owned.get();
    ServerEnv env;
    env.runtime = &runtime_;
    env.tasks = tasks_.get();
    env.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(std::move(owned));
    env.privileged = std::make_shared<FakePrivilegedCalls>();
    env.resolver = std::make_shared<vantrel_platform::resolver::FakeResolverControl>();
    if (adjust) adjust(env);
    server_ = VantrelDaemonServer::create(env);
  }
  ~ServerFixture() {
    tasks_->abort_all();
    tasks_->wait_idle(std::chrono::seconds(5));
    server_.reset();
    tasks_.reset();
    runtime_.shutdown();
  }
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  VantrelDaemonServer& server() { return *server_; }
  vantrel_runtime::Runtime& runtime() { return runtime_; }
  vantrel_daemon_executor::test_executor::TestExecutor& executor() const { return *executor_; }

  // Runs one handler call to its end on the server's runtime.
  template <class T>
  T run(asio::awaitable<T> call) {
    return runtime_.block_on(std::move(call));
  }

 private:
  vantrel_runtime::Runtime runtime_;
  std::unique_ptr<vantrel_runtime::TaskSet> tasks_;
  vantrel_daemon_executor::test_executor::TestExecutor* executor_ = nullptr;
  std::shared_ptr<VantrelDaemonServer> server_;
};

}  // namespace vantrel_daemon_server::testing
