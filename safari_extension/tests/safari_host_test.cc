// vantrel-safari-handler against the real daemon: one JSON request a line, as the platform hands the
// scripts' native messages over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using json = nlohmann::json;
using namespace std::chrono_literals;

class SafariHost {
 public:
  explicit SafariHost(std::vector<std::string> env) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      const char* dir = std::getenv("VANTREL_BIN_DIR");
      std::string prog = std::string(dir ? dir : "bin") + "/vantrel-safari-handler";
      char* argv[] = {prog.data(), nullptr};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~SafariHost() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_) std::fclose(from_);
  }
  // Sends one request and returns the reply of that line (replies of other lines are kept aside).
  std::optional<json> ask(const json& request, std::chrono::milliseconds limit = 30s) {
    std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::uint64_t want = ++sent_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto it = replies_.find(want); it != replies_.end()) return it->second;
      pollfd p{::fileno(from_), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char* buf = nullptr;
      size_t cap = 0;
      if (::getline(&buf, &cap, from_) <= 0) {
        std::free(buf);
        return std::nullopt;
      }
      auto j = json::parse(buf, nullptr, false);
      std::free(buf);
      if (!j.is_discarded()) replies_[j["line"].get<std::uint64_t>()] = j["reply"];
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::uint64_t sent_ = 0;
  std::map<std::uint64_t, json> replies_;
};

json daemon_action(const char* action) {
  return {{"type", "daemon"}, {"action", action}};
}

TEST(SafariHandlerHost, GetsTheRulesBlocksAndKeepsBlockingFromItsSavedRules) {
  vantrel_tests::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("Focus");
    q.mutable_rules()->add_blocked_websites("blocked.example");
    pb::ProfileResponse created;
    grpc::ClientContext c1;
    c1.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(client->CreateProfile(&c1, q, &created).ok());
    pb::SetProfileEnabledRequest e;
    e.set_id(created.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext c2;
    c2.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(client->SetProfileEnabled(&c2, e, &r).ok());
  }
  std::vector<std::string> env{"VANTREL_DAEMON_INSTANCE_DIR=" + daemon.instance_dir().string(),
                               "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(),
                               "HOME=" + daemon.root()->path().string(),
                               "VANTREL_OTEL=0",
                               "VANTREL_ERROR_REPORTS=0",
                               "VANTREL_LOG=info"};
  {
    SafariHost host(env);
    auto started = host.ask(daemon_action("ensureConnected"));
    ASSERT_TRUE(started && (*started)["ok"] == true);
    // Polls until the daemon's answer to the handler's own sync hello arrives with the rules.
    bool got_rules = false;
    for (int i = 0; i < 20 && !got_rules; ++i) {
      auto batch = host.ask(daemon_action("waitForFrames"));
      ASSERT_TRUE(batch);
      for (const auto& f : (*batch)["frames"]) {
        auto frame = json::parse(f.get<std::string>());
        if (frame.contains("rules") &&
            frame["rules"]["domainLiterals"].dump().find("blocked.example") != std::string::npos)
          got_rules = true;
      }
    }
    ASSERT_TRUE(got_rules);
    auto check =
        host.ask({{"type", "daemon"}, {"action", "checkUrl"}, {"url", "https://www.blocked.example/x"}});
    ASSERT_TRUE(check);
    EXPECT_EQ((*check)["blocked"], true);
    EXPECT_EQ((*check)["ready"], true);
    auto allowed = host.ask({{"type", "daemon"}, {"action", "checkUrl"}, {"url", "https://fine.example/"}});
    EXPECT_EQ((*allowed)["blocked"], false);
  }
  // The daemon goes; a restarted handler still blocks from the rules it saved.
  EXPECT_EQ(daemon.terminate(), 0);
  SafariHost again(env);
  auto check = again.ask({{"type", "daemon"}, {"action", "checkUrl"}, {"url", "https://blocked.example/"}});
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["blocked"], true);
  EXPECT_EQ((*check)["ready"], true);
  EXPECT_EQ(again.ask(daemon_action("status")).value()["connected"], false);
}

}  // namespace
