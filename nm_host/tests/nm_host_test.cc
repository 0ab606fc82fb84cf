// vantrel-nm-host against the real daemon: frames in and out over pipes exactly as a browser frames
// them, the token file's rules, and manifest registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge/frames/codec.h"
#include "nm_host/register.h"
#include "nm_host/relay.h"
#include "profile_service.grpc.pb.h"
#include "shared/types/telemetry/dispatch.h"
#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bin(const char* name) {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

// One vantrel-nm-host child with its standard input and output on pipes.
class NmHost {
 public:
  explicit NmHost(std::vector<std::string> env, std::vector<std::string> args = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a host that ended makes our writes fail, not kill us
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The log goes to a file: a pipe nobody drains would stall the host once it filled.
    char err_path[] = "/tmp/vantrel-nm-host-log-XXXXXX";
    int err_fd = ::mkstemp(err_path);
    err_path_ = err_path;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err_fd, 2);
      std::vector<std::string> argv_s{bin("vantrel-nm-host")};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err_fd);
    to_ = in[1];
    from_ = out[0];
  }
  ~NmHost() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
    ::unlink(err_path_.c_str());
  }
  void send(std::string_view body) {
    if (vantrel_nm_host::relay::write_frame(to_, body)) return;
    int status = pid_ > 0 ? wait() : -1;
    FAIL() << "the host ended with status " << status << ":\n" << stderr_text();
  }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::write(to_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  // The next frame within `limit`, or none.
  std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    auto r = vantrel_nm_host::relay::read_frame(from_);
    if (r.kind != vantrel_nm_host::relay::ReadResult::Frame) return std::nullopt;
    return r.body;
  }
  // Frames until one satisfies `want`, or none when `limit` passes first.
  std::optional<json> until(const std::function<bool(const json&)>& want,
                            std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!f) return std::nullopt;
      auto j = json::parse(*f, nullptr, false);
      if (!j.is_discarded() && want(j)) return j;
    }
    return std::nullopt;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string stderr_text() {
    std::ifstream in(err_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string err_path_;
};

bool is_status(const json& j, bool connected) {
  return j.value("type", "") == "bridgeStatus" && j.value("connected", !connected) == connected;
}

class NmHostDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start()) << daemon.output();
    token_file = daemon.data_dir() / "browser-bridge.token";
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && !(fs::exists(token_file) && fs::exists(bridge_sock()))) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(token_file)) << daemon.output();
    ASSERT_TRUE(fs::exists(bridge_sock())) << daemon.output();
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }
  fs::path bridge_sock() const { return daemon.root()->path() / "run" / "vantrel" / "bridge.sock"; }
  std::vector<std::string> host_env() const {
    return {"VANTREL_DAEMON_INSTANCE_DIR=" + daemon.instance_dir().string(),
            "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(),
            "HOME=" + daemon.root()->path().string(),
            "VANTREL_OTEL=0",
            "VANTREL_ERROR_REPORTS=0",
            "VANTREL_LOG=info"};
  }
  void block_site(const std::string& site) {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("Focus");
    q.mutable_rules()->add_blocked_websites(site);
    pb::ProfileResponse created;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::SetProfileEnabledRequest e;
    e.set_id(created.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, e, &r).ok());
  }
  // Polls the host's status for `span`; true when it reported connected at any point.
  bool ever_connected(NmHost& host, std::chrono::milliseconds span) {
    auto deadline = Clock::now() + span;
    while (Clock::now() < deadline) {
      host.send(R"({"type":"status"})");
      auto s = host.until([](const json& j) { return j.value("type", "") == "bridgeStatus"; }, 5s);
      if (s && (*s)["connected"] == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  vantrel_tests::DaemonProcess daemon;
  fs::path token_file;
};

TEST_F(NmHostDaemon, RelaysTheRulesAndEveryNewEpoch) {
  NmHost host(host_env());
  ASSERT_TRUE(host.until([](const json& j) { return is_status(j, true); }));
  host.send(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})");
  auto ack = host.until([](const json& j) { return j.value("msgType", "") == "syncAck"; });
  ASSERT_TRUE(ack);
  std::uint64_t before = (*ack)["epoch"];

  auto published = Clock::now();
  block_site("blocked.example");
  auto rules = host.until([](const json& j) {
    return j.value("msgType", "") == "rules" &&
           j["rules"]["domainLiterals"].dump().find("blocked.example") != std::string::npos;
  });
  ASSERT_TRUE(rules);
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - published);
  EXPECT_GT((*rules)["epoch"].get<std::uint64_t>(), before);
  RecordProperty("rule_to_browser_ms", static_cast<int>(latency.count()));
  std::printf("a new rule reached the add-on in %lld ms (profile created and enabled over gRPC)\n",
              static_cast<long long>(latency.count()));

  // The daemon answers URL checks from the same rules.
  host.send(R"({"requestId":"r1","url":"https://www.blocked.example/page","knownEpoch":0})");
  auto decision = host.until([](const json& j) { return j.value("requestId", "") == "r1"; });
  ASSERT_TRUE(decision);
  EXPECT_EQ((*decision)["decision"], "block");
  EXPECT_TRUE(decision->contains("rules"));  // the client said it holds nothing

  // A site icon the add-on reports is what the daemon hands the user interface.
  host.send(R"({"msgType":"siteIcon","host":"www.icon.example","pngBase64":"iVBORw0KGgoAAAAAAA=="})");
  auto client = daemon.client();
  std::string png;
  for (int i = 0; i < 100 && png.empty(); ++i) {
    pb::GetSiteIconsRequest q;
    q.add_hosts("icon.example");
    q.add_hosts("none.example");
    pb::GetSiteIconsResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(client->GetSiteIcons(&ctx, q, &r).ok());
    if (r.icons_size() > 0) {
      EXPECT_EQ(r.icons_size(), 1);
      png = r.icons(0).png();
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");

  // Asking for the extension settings reaches the connected Chromium-family add-on.
  {
    pb::OpenExtensionSettingsRequest q;
    q.set_family("chrome");
    pb::OpenExtensionSettingsResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(client->OpenExtensionSettings(&ctx, q, &r).ok());
    EXPECT_TRUE(r.sent());
    EXPECT_TRUE(host.until([](const json& j) { return j.value("msgType", "") == "openExtensionSettings"; }));
  }

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
}

// The blocks an add-on reports are kept in the daemon's block log, across a restart, and counted in
// the block information the block page asks for; a URL check that blocks is recorded too.
TEST_F(NmHostDaemon, ReportedBlocksAreKeptAndCountedAcrossARestart) {
  block_site("kept.example");
  auto count_of = [](NmHost& host, const std::string& id,
                     const std::string& url) -> std::optional<std::uint32_t> {
    host.send(json{{"msgType", "blockInfo"}, {"requestId", id}, {"url", url}}.dump());
    auto r = host.until([&](const json& j) { return j.value("requestId", "") == id; });
    if (!r) return std::nullopt;
    return (*r)["countToday"].get<std::uint32_t>();
  };
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    NmHost host(host_env());
    ASSERT_TRUE(host.until([](const json& j) { return is_status(j, true); }));
    host.send(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})");
    ASSERT_TRUE(host.until([](const json& j) { return j.value("msgType", "") == "syncAck"; }));
    EXPECT_EQ(count_of(host, "before", "https://www.kept.example/"), 0u);
    host.send(json{
        {"msgType", "blockOccurred"},
        {"browserKey", "chrome"},
        {"url", "https://www.kept.example/page?q=1"},
        {"occurredAtMs",
         now_ms}}.dump());
    // Frames of one session are handled in order: the answer follows the record.
    EXPECT_EQ(count_of(host, "after", "https://www.kept.example/other"), 1u);
    // A URL check the daemon blocks is a block of its own (another host, so no duplicate).
    host.send(R"({"requestId":"c1","url":"https://kept.example/x","knownEpoch":0})");
    auto decision = host.until([](const json& j) { return j.value("requestId", "") == "c1"; });
    ASSERT_TRUE(decision);
    EXPECT_EQ((*decision)["decision"], "block");
    EXPECT_EQ(count_of(host, "checked", "https://kept.example/"), 1u);
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
  }
  auto text = [&] {
    std::ifstream in(daemon.data_dir() / "block_events.json");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  EXPECT_NE(text.find("\"www.kept.example\""), std::string::npos) << text;
  EXPECT_EQ(text.find("q=1"), std::string::npos) << "only the host is kept";
  struct stat st {};
  ASSERT_EQ(::stat((daemon.data_dir() / "block_events.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  ASSERT_TRUE(daemon.terminate());
  ASSERT_TRUE(daemon.start()) << daemon.output();
  NmHost host(host_env());
  ASSERT_TRUE(host.until([](const json& j) { return is_status(j, true); }, 15s));
  EXPECT_EQ(count_of(host, "restarted", "https://www.kept.example/"), 1u);
}

TEST_F(NmHostDaemon, ATokenFileThatIsNotPrivateOrNotOursIsRefusedThenHealed) {
  std::string token;
  std::getline(std::ifstream(token_file), token);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool needs_root;
  };
  const Case cases[] = {
      {"readable by others", [&] { ::chmod(token_file.c_str(), 0644); }, false},
      {"another owner", [&] { ASSERT_EQ(::chown(token_file.c_str(), 65534, 65534), 0); }, true},
      {"missing", [&] { fs::remove(token_file); }, false},
      {"wrong", [&] { std::ofstream(token_file) << std::string(64, '0') << "\n"; }, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    c.spoil();
    NmHost host(host_env());
    EXPECT_FALSE(ever_connected(host, 1500ms)) << c.name << "\n" << host.stderr_text();
    // Restore the daemon's own token: the same host reads it at its next attempt and connects.
    fs::remove(token_file);
    {
      int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      std::string line = token + "\n";
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
    EXPECT_TRUE(host.until([](const json& j) { return is_status(j, true); })) << c.name;
  }
}

TEST(NmHostFraming, StatusRequestsAndFrameEdges) {
  // No daemon anywhere: the host answers its status itself.
  vantrel_tests::TempDir dir;
  std::vector<std::string> env{
      "XDG_RUNTIME_DIR=" + dir.path().string(), "VANTREL_DAEMON_INSTANCE_DIR=" + (dir.path() / "i").string(),
      "VANTREL_BROWSER_BRIDGE_ADDR=127.0.0.1:1", "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"};
  {
    NmHost host(env);
    host.send("");                                // length 0: relayed as "other", the loop goes on
    host.send("\xff\xfe");                        // not UTF-8: dropped
    host.send(R"({"type":"Status"})");            // not the status request: relayed
    host.send(R"({"type":"status","extra":1})");  // the status request, answered
    EXPECT_EQ(host.next(), std::string(vantrel_nm_host::relay::kStatusDisconnected));
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
  }
  {
    NmHost host(env);
    std::uint32_t too_big = vantrel_nm_host::relay::kMaxInboundFrameBytes + 1;
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &too_big, 4);
    host.send_raw(prefix);
    EXPECT_EQ(host.wait(), 0);
    EXPECT_NE(host.stderr_text().find("inbound frame too large: 67108865"), std::string::npos);
  }
}

// Frames larger or deeper than any add-on sends are dropped unparsed, each with its warning, and the
// frames after them are read as usual.
TEST(NmHostFraming, FramesPastTheSizeAndDepthLimitsAreDroppedAndTheRelayGoesOn) {
  vantrel_tests::TempDir dir;
  std::vector<std::string> env{
      "XDG_RUNTIME_DIR=" + dir.path().string(), "VANTREL_DAEMON_INSTANCE_DIR=" + (dir.path() / "i").string(),
      "VANTREL_BROWSER_BRIDGE_ADDR=127.0.0.1:1", "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"};
  const std::size_t max_bytes = vantrel_bridge_frames::codec::kMaxInboundFrameJsonBytes;
  const std::size_t max_depth = vantrel_bridge_frames::codec::kMaxInboundFrameDepth;
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto check_url = [](std::size_t size) {
    std::string head = R"({"requestId":"r","url":"https://a.example/)";
    return head + std::string(size - head.size() - 2, 'x') + R"("})";
  };
  NmHost host(env);
  host.send(check_url(max_bytes));      // at the limit: relayed
  host.send(check_url(max_bytes + 1));  // one byte more: dropped
  host.send(nested(max_depth));         // at the depth limit: relayed
  host.send(nested(max_depth + 1));     // one level more: dropped
  host.send(nested(max_bytes / 2));     // a mebibyte of nesting: dropped at the limit's depth
  host.send(nested(10u << 20));         // 20 MiB of nesting: read past unparsed
  host.send(std::string(vantrel_nm_host::relay::kMaxInboundFrameBytes, ' '));  // the framing's largest
  host.send(R"({"type":"status"})");
  EXPECT_EQ(host.next(), std::string(vantrel_nm_host::relay::kStatusDisconnected));
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  auto log = host.stderr_text();
  auto count = [&log](std::string_view what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("dropping oversized inbound NM frame"), 3u) << log;
  EXPECT_EQ(count("dropping too deeply nested inbound NM frame"), 2u) << log;
  EXPECT_EQ(count("NM stdin error"), 0u) << log;
}

// Keeps each closed "nm_host.frame" span's fields as text, in declaration order.
class FrameSpans final : public vantrel_types::logging::Sink {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    if (span.name != "nm_host.frame") return;
    std::lock_guard lock(span.mu);
    Fields fields;
    for (const auto& f : span.fields)
      fields.emplace_back(f.key, vantrel_types::logging::field_value_text(f.value));
    closed.push_back(std::move(fields));
  }
  std::vector<Fields> closed;
};

TEST(NmHostFraming, ADroppedFramesSpanIsMarkedFailedWithItsErrorType) {
  auto* spans = new FrameSpans;
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.emplace_back(spans);
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  vantrel_nm_host::relay::drop_frame("not_utf8", "dropping non-UTF8 inbound NM frame", 3);
  ASSERT_EQ(spans->closed.size(), 1u);
  const FrameSpans::Fields want = {{"otel.name", "nm_host.frame other"}, {"bridge.frame.kind", "other"},
                                   {"bridge.direction", "a2d"},          {"outcome", "dropped"},
                                   {"otel.status_code", "ERROR"},        {"error.type", "not_utf8"}};
  EXPECT_EQ(spans->closed[0], want);
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
}

TEST(NmHostFraming, TheLengthLimitIsInclusive) {
  struct Case {
    std::uint32_t length;
    std::string_view error;
  };
  for (auto c :
       {Case{vantrel_nm_host::relay::kMaxInboundFrameBytes, "unexpected end of input inside a frame"},
        Case{vantrel_nm_host::relay::kMaxInboundFrameBytes + 1, "inbound frame too large: 67108865"}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    char prefix[4];
    std::memcpy(prefix, &c.length, 4);
    ASSERT_EQ(::write(p[1], prefix, 4), 4);
    ASSERT_EQ(::write(p[1], "{}", 2), 2);
    ::close(p[1]);
    auto r = vantrel_nm_host::relay::read_frame(p[0]);
    ::close(p[0]);
    EXPECT_EQ(r.kind, vantrel_nm_host::relay::ReadResult::Error);
    EXPECT_EQ(r.error, c.error);
  }
  // Two of the four length bytes, then the end: a clean close.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "\x01\x00", 2), 2);
  ::close(p[1]);
  EXPECT_EQ(vantrel_nm_host::relay::read_frame(p[0]).kind, vantrel_nm_host::relay::ReadResult::CleanEnd);
  ::close(p[0]);
}

// A length prefix alone does not make the host set the whole announced frame aside: with far less
// memory than 64 MiB to spare, a frame that announces 64 MiB and ends early is an error, not a crash.
TEST(NmHostFraming, TheAnnouncedLengthIsNotAllocatedAheadOfTheBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::uint32_t len = vantrel_nm_host::relay::kMaxInboundFrameBytes;
  char prefix[4];
  std::memcpy(prefix, &len, 4);
  ASSERT_EQ(::write(p[1], prefix, 4), 4);
  ASSERT_EQ(::write(p[1], "{}", 2), 2);
  ::close(p[1]);
  pid_t child = ::fork();
  if (child == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (16u << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    auto r = vantrel_nm_host::relay::read_frame(p[0]);
    ::_exit(r.kind == vantrel_nm_host::relay::ReadResult::Error &&
                    r.error == "unexpected end of input inside a frame"
                ? 0
                : 1);
  }
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

// Every browser that has its folder gets its manifest, once; a browser that is not there gets no
// folder at all.
TEST(NmHostRegister, WritesTheManifestOfEveryBrowserThereOnceAndEscapesThePath) {
  namespace reg = vantrel_nm_host::register_manifests;
  vantrel_tests::TempDir home;
  std::ostringstream err;
  const auto& all = reg::locations();
  auto none = reg::write_all(home.path(), "/x", "abc", err, "");
  EXPECT_EQ(none.installed, 0);
  EXPECT_EQ(none.absent, static_cast<int>(all.size()));
  EXPECT_TRUE(fs::is_empty(home.path())) << "no browser is there: nothing is made";

  for (const auto& loc : all) fs::create_directories(home.path() / fs::path(loc.dir).parent_path());
  auto first = reg::write_all(home.path(), "/opt/va\"nt\\rel/nm-host", "abc", err);
  EXPECT_EQ(first.installed, 17);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.absent, 0);
  for (const auto& loc : all) {
    auto path = home.path() / loc.dir / "com.vantrel.bridge.json";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    auto j = json::parse(in);
    EXPECT_EQ(j["path"], "/opt/va\"nt\\rel/nm-host");
    if (loc.family == reg::Family::Chromium) {
      EXPECT_EQ(j["allowed_origins"][0], "chrome-extension://abc/");
    } else {
      EXPECT_EQ(j["allowed_extensions"][0], "bridge@vantrel.app");
    }
  }
  auto manifest = home.path() / ".config/google-chrome/NativeMessagingHosts/com.vantrel.bridge.json";
  auto stamp = fs::last_write_time(manifest);
  std::this_thread::sleep_for(20ms);
  auto second = reg::write_all(home.path(), "/opt/va\"nt\\rel/nm-host", "abc", err);
  EXPECT_EQ(second.installed, 17);
  EXPECT_EQ(fs::last_write_time(manifest), stamp);  // nothing rewritten

  // Two browsers there, one with a plain file where its manifest folder should be: that one fails,
  // the other is written, and the rest are left alone.
  vantrel_tests::TempDir other;
  fs::create_directories(other.path() / ".mozilla");
  fs::create_directories(other.path() / ".config/chromium");
  std::ofstream(other.path() / ".config/chromium/NativeMessagingHosts") << "in the way";
  std::ostringstream err2;
  auto blocked = reg::write_all(other.path(), "/x", "abc", err2, "");
  EXPECT_EQ(blocked.installed, 1);
  EXPECT_EQ(blocked.failed, 1);
  EXPECT_EQ(blocked.absent, 15);
  EXPECT_TRUE(fs::exists(other.path() / ".mozilla/native-messaging-hosts/com.vantrel.bridge.json"));
  EXPECT_FALSE(fs::exists(other.path() / ".config/google-chrome"));
  EXPECT_NE(err2.str().find("1 manifest(s) installed, 1 failed, 15 browser(s) not on this computer"),
            std::string::npos)
      << err2.str();

  // A browser installed but never started has no folder yet: its program on the search path is
  // enough, and its folder is made.
  vantrel_tests::TempDir fresh;
  fs::create_directories(fresh.path() / "bin");
  std::ofstream(fresh.path() / "bin/firefox") << "#!/bin/sh\n";
  fs::permissions(fresh.path() / "bin/firefox", fs::perms::owner_all);
  std::ofstream(fresh.path() / "bin/chromium") << "not a program";  // not executable: not a browser
  std::ostringstream err3;
  const std::string search = "/nonexistent:" + (fresh.path() / "bin").string();
  auto installed = reg::write_all(fresh.path(), "/x", "abc", err3, search);
  EXPECT_EQ(installed.installed, 1);
  EXPECT_EQ(installed.absent, 16);
  EXPECT_TRUE(fs::exists(fresh.path() / ".mozilla/native-messaging-hosts/com.vantrel.bridge.json"));
  EXPECT_FALSE(fs::exists(fresh.path() / ".config"));
}

TEST(NmHostRegister, TheProgramRegistersItselfAndASecondRunRewritesNothing) {
  vantrel_tests::TempDir home;
  std::vector<std::string> env{"HOME=" + home.path().string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"};
  fs::create_directories(home.path() / ".config/chromium");
  {
    NmHost host(env, {"browser-origin", "--register", "--chrome-extension-id", "idfromargs"});
    EXPECT_EQ(host.wait(), 0);
    EXPECT_NE(
        host.stderr_text().find("1 manifest(s) installed, 0 failed, 16 browser(s) not on this computer"),
        std::string::npos)
        << host.stderr_text();
  }
  auto manifest = home.path() / ".config/chromium/NativeMessagingHosts/com.vantrel.bridge.json";
  auto j = json::parse(std::ifstream(manifest));
  EXPECT_EQ(j["path"], fs::canonical(bin("vantrel-nm-host")).string());
  EXPECT_EQ(j["allowed_origins"][0], "chrome-extension://idfromargs/");
  auto stamp = fs::last_write_time(manifest);
  std::this_thread::sleep_for(20ms);
  NmHost again(env, {"--register", "--chrome-extension-id", "idfromargs"});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(fs::last_write_time(manifest), stamp);
}

}  // namespace
