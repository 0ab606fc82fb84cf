// Starts the built vantrel-daemon-server on a temporary instance directory and talks to it.
//
//   DaemonProcess daemon;                       // temp dir, socket under it, test executor
//   ASSERT_TRUE(daemon.start()) << daemon.output();
//   auto client = daemon.client();              // generated ProfileService stub over the socket
//   EXPECT_EQ(daemon.terminate(), 0);
//
// The daemon's console output (stdout and stderr) goes to a file the test can read; the developer
// log directory is set too, so every log sink of the process is inspectable.
#pragma once

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "profile_service.grpc.pb.h"

namespace vantrel_tests {

namespace fs = std::filesystem;

// A directory removed with everything under it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string daemon_binary();
std::string daemon_binary_dir();

// The child side of a server that a bench runs in a process of its own (its own binary started
// again with a flag): SIGTERM is held for `wait_for_sigterm`, and the child never outlives its parent.
class ChildServerLife {
 public:
  ChildServerLife();
  void wait_for_sigterm() const;

 private:
  sigset_t set_{};
};

class DaemonProcess {
 public:
  // Shares `root` (instance dir, socket, logs) with a later process when given; else a fresh one.
  explicit DaemonProcess(std::shared_ptr<TempDir> root = nullptr);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Extra environment for the next start (replaces a default of the same name).
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  // Starts another build of the daemon (a file name in the binary directory) from the next start.
  void set_binary(const std::string& file_name) { binary_ = file_name; }
  // Starts the daemon from the next start through `launcher` (a program and its arguments, the
  // daemon's path after them), as a user may: the dynamic loader with options of its own.
  void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Leaves `name` out of the daemon's environment (also when the test's own has it).
  void unset_env(const std::string& name) { unset_.insert(name), env_.erase(name); }
  // Runs the daemon from the next start as the user `uid` (group `gid`, no supplementary groups), as
  // a user without root would run it: the folders it keeps its state in become that user's. For a
  // test running as root.
  void run_as(uid_t uid, gid_t gid) { user_ = std::make_pair(uid, gid); }

  // Spawns the daemon and waits until it serves (its socket answers, or for TCP its port accepts),
  // or until it exits. False when it exited or did not serve in time.
  // The limit only ends a start that will not come; a loaded machine may need much of it.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Spawns without waiting.
  void spawn();
  // Waits for the process to end; its exit code, or 128+signal; nothing on timeout. The limits below
  // only end a wait for what will not come.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then the exit code (nothing on timeout, after which it is killed).
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The same with another signal (SIGINT for an interrupted interactive run).
  std::optional<int> stop_with(int signal_number,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill_now();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Everything the daemon wrote so far: console, then every developer log file.
  std::string output() const;
  std::string console() const;

  std::shared_ptr<TempDir> root() const { return root_; }
  fs::path instance_dir() const { return root_->path() / "instance"; }
  fs::path data_dir() const { return instance_dir() / "data"; }
  fs::path socket_path() const { return root_->path() / "run" / "daemon.sock"; }
  fs::path mtls_dir() const { return root_->path() / "mtls"; }

  std::shared_ptr<grpc::Channel> channel() const;
  std::unique_ptr<vantrel_daemon_protobuf::ProfileService::Stub> client() const;

  // Resident set size of the process in kB (from /proc), 0 when unknown.
  long rss_kb() const;
  // Its threads and its open descriptors (from /proc), -1 when unknown.
  long threads() const;
  long descriptors() const;

 private:
  std::shared_ptr<TempDir> root_;
  std::map<std::string, std::string> env_;
  std::set<std::string> unset_;
  pid_t pid_ = -1;
  int starts_ = 0;
  std::string binary_;
  std::vector<std::string> launcher_;
  fs::path console_path_;
  std::optional<std::pair<uid_t, gid_t>> user_;
};

// The user a test runs its daemon and the programs that daemon blocks as. As root, a uid and gid of
// this test process alone (no account holds them): the app blocker ends every process of its user
// that runs a blocked program, so two tests' daemons running side by side as one shared user would
// end each other's programs. Without root, the test's own user.
struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
TestUser own_user();

// A loopback TCP port nobody listens on now; 0 when none could be had.
int free_loopback_port();

// A deadline for client calls in tests.
void with_deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = std::chrono::seconds(10));

}  // namespace vantrel_tests
