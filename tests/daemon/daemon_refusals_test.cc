// What the built daemon refuses over its socket, and that a refusal changes nothing: the nesting
// limit of conditions on both sides and across a restart, the degraded lockdown that no call lifts,
// ids bounded before any handler, and a sweep of every method with malformed, huge and extreme
// requests after which the daemon still answers and no stored file has changed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "profile_service.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/request_filler.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gp = google::protobuf;
using grpc::StatusCode;
using namespace std::chrono_literals;

constexpr int kMaxNesting = 48;  // the system's condition limit, as a client sees it
constexpr const char* kLockdownId = "vantrel-degraded-lockdown";

// `nodes` and-nodes above a network leaf (whose stored form nests deepest), with an or and a not
// among them.
pb::ConditionExpression nested(int nodes) {
  pb::ConditionExpression e;
  auto* leaf = e.mutable_condition();
  leaf->set_type(pb::ON_NETWORK);
  leaf->mutable_on_network()->set_nickname("home");
  leaf->mutable_on_network()->add_bssid_hashes(std::string(32, '\x07'));
  for (int i = 0; i < nodes; ++i) {
    pb::ConditionExpression outer;
    if (i == 1)
      *outer.mutable_not_()->mutable_expression() = std::move(e);
    else if (i == 2)
      *outer.mutable_or_()->add_expressions() = std::move(e);
    else
      *outer.mutable_and_()->add_expressions() = std::move(e);
    e = std::move(outer);
  }
  return e;
}

pb::CreateProfileRequest create_request(const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_blocked_websites("example.com");
  return q;
}

bool serves(DaemonProcess& daemon) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx, 5s);
  pb::ListProfilesResponse r;
  return client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok();
}

std::vector<pb::Profile> list(DaemonProcess& daemon) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListProfilesResponse r;
  auto s = client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return {r.profiles().begin(), r.profiles().end()};
}

// A condition at the limit is acknowledged, stored and read back by the next start (not the lockdown
// of an unreadable store); one level more is refused as the client's fault, and stores nothing.
TEST(DaemonRefusals, AConditionAtTheNestingLimitSurvivesARestartAndOneMoreIsRefused) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  pb::Profile stored;
  {
    auto q = create_request("deep");
    *q.mutable_activation_condition() = nested(kMaxNesting);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    stored = r.profile();
  }
  {
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = stored;
    q.mutable_profile()->set_name("deep, saved again");
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->UpdateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  for (int request = 0; request < 2; ++request) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    grpc::Status s;
    if (request == 0) {
      auto q = create_request("deeper");
      *q.mutable_activation_condition() = nested(kMaxNesting + 1);
      s = client->CreateProfile(&ctx, q, &r);
    } else {
      pb::UpdateProfileRequest q;
      *q.mutable_profile() = stored;
      *q.mutable_profile()->mutable_activation_condition() = nested(kMaxNesting + 1);
      s = client->UpdateProfile(&ctx, q, &r);
    }
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT) << request << ": " << s.error_message();
    EXPECT_NE(s.error_message().find("recursion limit reached"), std::string::npos) << s.error_message();
    EXPECT_LE(s.error_message().size(), 1024u);
  }
  ASSERT_EQ(daemon.terminate(), 0);

  DaemonProcess again(daemon.root());
  ASSERT_TRUE(again.start()) << again.output();
  auto profiles = list(again);
  ASSERT_EQ(profiles.size(), 1u) << again.output();
  EXPECT_EQ(profiles[0].id(), stored.id());
  EXPECT_EQ(profiles[0].name(), "deep, saved again");
  EXPECT_EQ(profiles[0].activation_condition().SerializeAsString(), nested(kMaxNesting).SerializeAsString());
  EXPECT_EQ(again.output().find("fail-closed"), std::string::npos) << again.output();
  EXPECT_EQ(again.terminate(), 0);
}

// A time window is a time of day on both sides of the day's last minute.
TEST(DaemonRefusals, ATimeWindowOutsideTheDayIsRefused) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  const std::pair<const char*, bool> ends[] = {{"23:59", true}, {"24:00", false}, {"99:99", false}};
  for (const auto& [end, accepted] : ends) {
    auto q = create_request(end);
    auto* leaf = q.mutable_activation_condition()->mutable_condition();
    leaf->set_type(pb::IN_TIME_WINDOW);
    leaf->mutable_time_window()->set_start_time("09:00");
    leaf->mutable_time_window()->set_end_time(end);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    if (accepted) {
      EXPECT_TRUE(s.ok()) << end << ": " << s.error_message();
    } else {
      EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT) << end;
      EXPECT_EQ(s.error_message(),
                std::string("time window end \"") + end + "\" is not a time of day from 00:00 to 23:59");
    }
  }
  EXPECT_EQ(list(daemon).size(), 1u);
  EXPECT_EQ(daemon.terminate(), 0);
}

// Started over an unreadable store, the daemon serves the lockdown; no call switches it off, pauses
// it, runs a session on it, saves over it or deletes it, and it still blocks after all of them.
TEST(DaemonRefusals, NoCallLiftsTheDegradedLockdown) {
  DaemonProcess daemon;
  fs::create_directories(daemon.data_dir());
  std::ofstream(daemon.data_dir() / "profiles.json") << "{ damaged";
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  auto lockdown = list(daemon);
  ASSERT_EQ(lockdown.size(), 1u);
  ASSERT_EQ(lockdown[0].id(), kLockdownId);

  auto expect_locked = [](const char* what, const grpc::Status& s) {
    EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION) << what << ": " << s.error_message();
    EXPECT_EQ(s.error_message(), "Profile is locked") << what;
  };
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(kLockdownId);
    q.set_enabled(false);
    pb::SetProfileEnabledResponse r;
    expect_locked("SetProfileEnabled", client->SetProfileEnabled(&ctx, q, &r));
  }
  {
    pb::Profile weaker = lockdown[0];
    weaker.set_enabled(false);
    weaker.mutable_rules()->set_block_internet(false);
    weaker.mutable_rules()->set_app_whitelist_mode(false);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = weaker;
    pb::ProfileResponse r;
    expect_locked("UpdateProfile", client->UpdateProfile(&ctx, q, &r));
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::TemporarilyDisableProfileRequest q;
    q.set_id(kLockdownId);
    q.set_duration_seconds(3600);
    pb::TemporarilyDisableProfileResponse r;
    expect_locked("TemporarilyDisableProfile", client->TemporarilyDisableProfile(&ctx, q, &r));
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UnlockProfileRequest q;
    q.set_profile_id(kLockdownId);
    pb::UnlockProfileResponse r;
    expect_locked("UnlockProfile", client->UnlockProfile(&ctx, q, &r));
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::StartProfileSessionRequest q;
    q.set_id(kLockdownId);
    q.mutable_pomodoro()->set_cycles(1);
    q.mutable_pomodoro()->mutable_rhythm()->set_work_seconds(60);
    q.mutable_pomodoro()->mutable_rhythm()->set_rest_seconds(3600);
    pb::StartProfileSessionResponse r;
    expect_locked("StartProfileSession", client->StartProfileSession(&ctx, q, &r));
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteProfileRequest q;
    q.set_id(kLockdownId);
    pb::DeleteProfileResponse r;
    EXPECT_EQ(client->DeleteProfile(&ctx, q, &r).error_code(), StatusCode::FAILED_PRECONDITION);
  }
  auto after = list(daemon);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].enabled());
  EXPECT_TRUE(after[0].rules().block_internet());
  EXPECT_TRUE(after[0].rules().app_whitelist_mode());
  EXPECT_FALSE(after[0].has_session());
  EXPECT_FALSE(after[0].has_disabled_until_unix());
  EXPECT_EQ(daemon.terminate(), 0);
}

// Without a lockdown, a save under its id is refused rather than answered OK and then lost.
TEST(DaemonRefusals, ASaveUnderTheReservedIdIsRefused) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  pb::UpdateProfileRequest q;
  q.mutable_profile()->set_id(kLockdownId);
  q.mutable_profile()->set_name("mine");
  q.mutable_profile()->mutable_rules();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ProfileResponse r;
  auto s = client->UpdateProfile(&ctx, q, &r);
  EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT) << s.error_message();
  EXPECT_EQ(s.error_message(), "the profile id vantrel-degraded-lockdown is reserved");
  EXPECT_TRUE(list(daemon).empty());
  EXPECT_EQ(daemon.terminate(), 0);
}

// Every method whose request names something by id: a 64 KB id is refused at once, and the
// connection it came on serves the next call.
TEST(DaemonRefusals, ALongIdIsRefusedAtOnceAndTheConnectionServesOn) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto channel = daemon.channel();
  auto client = pb::ProfileService::NewStub(channel);
  const std::string long_id(64 * 1024, 'i');
  int methods = 0;
  for (const auto* method : profile_service_methods()) {
    const auto* type = method->input_type();
    const gp::FieldDescriptor* id_field = nullptr;
    for (int i = 0; i < type->field_count() && !id_field; ++i) {
      const auto* f = type->field(i);
      const std::string& name = f->name();
      if (f->type() == gp::FieldDescriptor::TYPE_STRING && !f->is_repeated() &&
          (name == "id" || name.ends_with("_id")))
        id_field = f;
    }
    if (!id_field) continue;
    ++methods;
    std::unique_ptr<gp::Message> request(gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
    request->GetReflection()->SetString(request.get(), id_field, long_id);
    const auto started = std::chrono::steady_clock::now();
    auto status = call_raw(channel, method, request->SerializeAsString(), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << method->name();
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT)
        << method->name() << ": " << status.error_message().substr(0, 100);
    EXPECT_EQ(status.error_message(), type->name() + "." + id_field->name() + " is longer than 256 bytes");
    // The same connection, at once.
    grpc::ClientContext ctx;
    with_deadline(ctx, 5s);
    pb::ListProfilesResponse r;
    EXPECT_TRUE(client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok()) << method->name();
  }
  EXPECT_GE(methods, 9);
  EXPECT_EQ(daemon.terminate(), 0);
}

// How the Node clients and the checks reach the daemon: its Unix socket, or the legacy TCP listener
// with the installation's client certificate. Both get the same answers.
enum class Transport { Unix, Tcp };

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Unix ? "OverTheUnixSocket" : "OverTcpWithMutualTls";
}

class DaemonRefusalsOn : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Tcp) {
      address = "127.0.0.1:" + std::to_string(vantrel_tests::free_loopback_port());
      daemon.set_env("VANTREL_DAEMON_GRPC_ADDR", address);
    }
    ASSERT_TRUE(daemon.start()) << daemon.output();
    if (GetParam() == Transport::Tcp) {
      auto loaded = vantrel_daemon_shared::mtls_provision::load_in(daemon.mtls_dir());
      ASSERT_TRUE(loaded) << loaded.error().message;
      material = *loaded;
    }
  }

  std::shared_ptr<grpc::Channel> channel() const {
    if (GetParam() == Transport::Unix) return daemon.channel();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");  // the leaf names the loopback service
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(
        address, vantrel_daemon_shared::mtls_provision::client_credentials(material), args);
  }

  bool serves() const {
    auto client = pb::ProfileService::NewStub(channel());
    grpc::ClientContext ctx;
    with_deadline(ctx, 5s);
    pb::ListProfilesResponse r;
    return client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok();
  }

  // Runs `script` (a Node client of the grpc-js folder) against the daemon with `cases` and returns
  // its lines, one a request.
  std::vector<std::string> node_client_answers(const char* script,
                                               const std::vector<std::string>& cases) const {
    std::string command = std::string("cd '") + VANTREL_GRPCJS_DIR + "' && ";
    if (GetParam() == Transport::Tcp)
      command += "VANTREL_TEST_TLS_ADDRESS='" + address + "' VANTREL_TEST_MTLS_DIR='" +
                 daemon.mtls_dir().string() + "' ";
    command += std::string("'") + VANTREL_NODE + "' " + script + " '" + daemon.socket_path().string() + "'";
    for (const auto& c : cases) command += " '" + c + "'";
    command += " 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return lines;
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) lines.push_back(std::move(line));
    ::pclose(pipe);
    return lines;
  }

  // The grpc-js client of refusals.mjs.
  std::vector<std::string> grpcjs_answers(const std::vector<std::string>& cases) const {
    return node_client_answers("refusals.mjs", cases);
  }
  // raw_frames.mjs: requests framed by hand on Node's own HTTP/2 client.
  std::vector<std::string> raw_frame_answers(const std::vector<std::string>& cases) const {
    return node_client_answers("raw_frames.mjs", cases);
  }

  DaemonProcess daemon;
  std::string address;
  vantrel_daemon_shared::mtls_provision::MtlsMaterial material;
};

INSTANTIATE_TEST_SUITE_P(Transports, DaemonRefusalsOn, ::testing::Values(Transport::Unix, Transport::Tcp),
                         transport_name);

// A client of another gRPC implementation: a compressed request is refused by the daemon naming its
// encoding and saying which one it takes, a request over 4 MiB is out of range at any size (5 and
// 70 MiB), an id over 256 bytes is refused as it is for every method, and none of it writes an
// error line; the daemon serves on.
TEST_P(DaemonRefusalsOn, CompressedAndOversizedRequestsOfAnotherClientGetTheDaemonsAnswers) {
  ASSERT_TRUE(serves());
  const std::size_t logged_before = daemon.output().size();
  // An id of n bytes makes a request of n + 1 + (bytes of n's varint).
  const auto answers =
      grpcjs_answers({"gzip:16:gzip", "deflate:16:deflate", "five:5242880", "seventy:73400320",
                      "at-limit:4194299", "long-id:257", "past-the-bound:300000000", "plain:8"});
  auto line = [](std::string name, int code, std::string details, std::string accept) {
    return R"({"name":")" + name + R"(","code":)" + std::to_string(code) + R"(,"details":")" + details +
           R"(","accept_encoding":[)" + accept + "]}";
  };
  const std::vector<std::string> expected = {
      line("gzip", 12, "Content is compressed with `gzip` which isn't supported", R"("identity")"),
      line("deflate", 12, "Content is compressed with `deflate` which isn't supported", R"("identity")"),
      line("five", 11,
           "Error, decoded message length too large: found 5242885 bytes, the limit is: 4194304 bytes", ""),
      line("seventy", 11,
           "Error, decoded message length too large: found 73400325 bytes, the limit is: 4194304 bytes", ""),
      // 4,194,304 bytes: read, and refused only for its id.
      line("at-limit", 3, "GetProfileRequest.id is longer than 256 bytes", ""),
      line("long-id", 3, "GetProfileRequest.id is longer than 256 bytes", ""),
      // More than the transport holds: gRPC drops the call before the message is whole.
      line("past-the-bound", 8, "Bandwidth exhausted or memory limit exceeded", ""),
  };
  ASSERT_EQ(answers.size(), expected.size() + 1) << ::testing::PrintToString(answers);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]);
  EXPECT_TRUE(answers.back().starts_with(R"({"name":"plain","code":5,)")) << answers.back();
  ASSERT_TRUE(serves());
  // Nothing at ERROR (but the browser bridge's, whose fixed TCP port another daemon on this
  // machine may hold, logged while the calls ran).
  std::istringstream logged(daemon.output().substr(logged_before));
  for (std::string l; std::getline(logged, l);) {
    if (l.find("Failed to bind browser bridge") != std::string::npos) continue;
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    EXPECT_EQ(l.find("Compression algorithm"), std::string::npos) << l;
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

// What no gRPC library sends, from a client that frames its requests itself: an encoding gRPC does
// not know (zstd, or any name) is refused naming it, and a message whose flag byte says compressed
// (no encoding declared, or "identity") or is no flag at all (2, 255, named) is a protocol error; none of it
// is served or writes an error line, and plain requests on the same connection are served.
TEST_P(DaemonRefusalsOn, UnknownEncodingsAndFlagBytesFromARawClientGetTheDaemonsAnswers) {
  ASSERT_TRUE(serves());
  const std::size_t logged_before = daemon.output().size();
  const auto answers = raw_frame_answers({"plain:-:0", "zstd:zstd:0", "foo:foo:0", "zstd-flagged:zstd:1",
                                          "flag-no-encoding:-:1", "flag-identity:identity:1", "flag-two:-:2",
                                          "flag-255:identity:255", "identity:identity:0"});
  auto line = [](std::string name, int code, std::string message, std::string accept) {
    return R"({"name":")" + name + R"(","code":)" + std::to_string(code) + R"(,"message":")" + message +
           R"(","accept_encoding":)" + accept + "}";
  };
  const std::string flagged =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const std::vector<std::string> expected = {
      line("plain", 5, "Profile not found", "null"),
      line("zstd", 12, "Content is compressed with `zstd` which isn't supported", R"("identity")"),
      line("foo", 12, "Content is compressed with `foo` which isn't supported", R"("identity")"),
      line("zstd-flagged", 12, "Content is compressed with `zstd` which isn't supported", R"("identity")"),
      line("flag-no-encoding", 13, flagged, "null"),
      line("flag-identity", 13, flagged, "null"),
      line("flag-two", 13,
           "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1)",
           "null"),
      line("flag-255", 13,
           "protocol error: received message with invalid compression flag: 255 (valid flags are 0 and 1)",
           "null"),
      line("identity", 5, "Profile not found", "null"),
  };
  EXPECT_EQ(answers, expected);
  ASSERT_TRUE(serves());
  std::istringstream logged(daemon.output().substr(logged_before));
  for (std::string l; std::getline(logged, l);) {
    if (l.find("Failed to bind browser bridge") != std::string::npos) continue;
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

// ---- The sweep ----

std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The hash of every store file a request may write. Files the daemon writes on its own schedule
// (the activity and block logs, usage totals) and staging files are left out.
std::map<std::string, std::string> store_hashes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Files the daemon writes on its own schedule: the logs and totals, this device's key pair,
    // which the sync bootstrap creates once a token is held (the sweep hands it tokens) at whatever
    // moment its task runs, not as part of any request, and the browser bridge's token, which the
    // bridge writes as it starts listening (later than the first answer on a slow machine).
    if (name == "profile_activity.json" || name == "profile_activity.json.bak" ||
        name == "block_events.json" || name == "window_time_totals.json" || name == "vault_device_key.bin" ||
        name == "browser-bridge.token" || name.ends_with(".tmp"))
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[fs::relative(entry.path(), dir).string()] = sha256(ss.str());
  }
  return out;
}

std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, hash] : after)
    if (auto it = before.find(name); it == before.end() || it->second != hash) out.push_back(name);
  for (const auto& [name, hash] : before)
    if (!after.count(name)) out.push_back(name + " (removed)");
  return out;
}

// Every ProfileService method, with each request of a table of malformed, huge and extreme ones: the
// daemon answers after each, and a request it refuses leaves every stored file as it was.
TEST(DaemonSweep, EveryMethodWithBadRequestsLeavesTheDaemonServingAndRefusalsChangeNothing) {
  DaemonProcess daemon;
  daemon.set_env("VANTREL_LOG", "warn");
  // The sweep hands the daemon tokens; its cloud calls go to a closed loopback port, not the internet.
  daemon.set_env("VANTREL_SYNC_URI", "http://127.0.0.1:9");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto channel = daemon.channel();
  auto client = pb::ProfileService::NewStub(channel);
  // Something to lose: a locked profile and a plain one, and a block list.
  {
    auto q = create_request("locked");
    q.mutable_lock()->mutable_password()->set_password("correct horse");
    grpc::ClientContext a, b, c;
    with_deadline(a), with_deadline(b), with_deadline(c);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&a, q, &r).ok());
    pb::SetProfileEnabledRequest on;
    on.set_id(r.profile().id());
    on.set_enabled(true);
    pb::SetProfileEnabledResponse enabled;
    ASSERT_TRUE(client->SetProfileEnabled(&b, on, &enabled).ok());
    ASSERT_TRUE(client->CreateProfile(&c, create_request("plain"), &r).ok());
  }

  struct Shape {
    const char* name;
    bool malformed;  // not an encoding of the method's request: the client's fault
    std::function<std::string(const gp::Descriptor&)> bytes;
  };
  const std::string huge_text(64 * 1024, 'h');
  const Shape shapes[] = {
      {"bad key", true, [](const gp::Descriptor&) { return std::string("\xff\xff\xff\xff\xff", 5); }},
      {"length past the end", true,
       [](const gp::Descriptor&) {
         return std::string(
             "\x0a\x7f"
             "ab",
             4);
       }},
      {"wrong wire type", true, [](const gp::Descriptor&) { return std::string("\x0d\x01\x02\x03\x04", 5); }},
      {"group", true, [](const gp::Descriptor&) { return std::string("\x0b\x0c", 2); }},
      {"invalid UTF-8", true,
       [](const gp::Descriptor& d) {
         // Built with a stand-in of the same length, so the encoder has nothing to complain about.
         std::string bytes = shaped_request(d, {.text = "\x01\x02"});
         for (auto at = bytes.find("\x01\x02"); at != std::string::npos; at = bytes.find("\x01\x02", at))
           bytes.replace(at, 2, "\xc3\x28");
         return bytes;
       }},
      {"over 4 MiB", false,
       [](const gp::Descriptor&) {
         return std::string("\x0a\x80\x80\x80\x02", 5) + std::string(4 << 20, 'x');
       }},
      {"huge texts", false, [&](const gp::Descriptor& d) { return shaped_request(d, {.text = huge_text}); }},
      {"largest numbers", false,
       [](const gp::Descriptor& d) { return shaped_request(d, {.number = RequestShape::Largest}); }},
      {"smallest numbers", false,
       [](const gp::Descriptor& d) { return shaped_request(d, {.number = RequestShape::Smallest}); }},
      {"unknown enum values", false,
       [](const gp::Descriptor& d) { return shaped_request(d, {.enum_value = 9999}); }},
      {"many entries", false, [](const gp::Descriptor& d) { return shaped_request(d, {.entries = 5000}); }},
      {"odd values 0", false, [](const gp::Descriptor& d) { return filled_request(d, "zz", 0); }},
      {"odd values 1", false, [](const gp::Descriptor& d) { return filled_request(d, "zz", 1); }},
      {"odd values 2", false, [](const gp::Descriptor& d) { return filled_request(d, "zz", 2); }},
  };
  auto baseline = store_hashes(daemon.data_dir());
  int refused = 0, calls = 0;
  for (const auto* method : profile_service_methods()) {
    const bool stream = method->server_streaming();
    for (const auto& shape : shapes) {
      const std::string bytes = shape.bytes(*method->input_type());
      // An open stream has nothing to say within its deadline; a unary call always answers.
      auto status = call_raw(channel, method, bytes, stream ? 500ms : 5s);
      ++calls;
      const std::string what = method->name() + " / " + shape.name + ": " +
                               std::to_string(status.error_code()) + " " +
                               status.error_message().substr(0, 160);
      const bool stream_ended = stream && (status.error_code() == StatusCode::DEADLINE_EXCEEDED ||
                                           status.error_code() == StatusCode::CANCELLED);
      if (!stream) {
        EXPECT_NE(status.error_code(), StatusCode::DEADLINE_EXCEEDED) << what;
      }
      // A request without fields has no encoding to break (the bytes are unknown fields): what it
      // answers is the method's own, such as a cloud call that failed.
      if (shape.malformed && method->input_type()->field_count() > 0) {
        EXPECT_NE(status.error_code(), StatusCode::INTERNAL) << what;
      }
      EXPECT_LE(status.error_message().size(), 1024u) << what;
      ASSERT_TRUE(serves(daemon)) << what << "\n" << daemon.output();
      auto now = store_hashes(daemon.data_dir());
      if (!status.ok() && !stream_ended) {
        ++refused;
        EXPECT_TRUE(changed(baseline, now).empty())
            << what << " changed " << ::testing::PrintToString(changed(baseline, now));
      }
      baseline = std::move(now);
    }
  }
  EXPECT_EQ(calls, 62 * static_cast<int>(std::size(shapes)));
  EXPECT_GT(refused, calls / 2);
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.terminate(), 0);
}

// Names and ids no one could type or see, and a name of megabytes, are refused over the socket with
// the field named; no stored file changes, and the daemon serves on.
TEST(DaemonRefusals, ControlCharactersAndAHugeNameAreRefusedAndNothingIsStored) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  const auto before = store_hashes(daemon.data_dir());
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    const char* says;
  };
  auto create = [&](std::function<void(pb::CreateProfileRequest&)> shape) {
    return [&client, shape] {
      auto q = create_request("fine");
      shape(q);
      grpc::ClientContext ctx;
      with_deadline(ctx);
      pb::ProfileResponse r;
      return client->CreateProfile(&ctx, q, &r);
    };
  };
  const Case cases[] = {
      {"0x01 in a name", create([](auto& q) { q.set_name("work\x01out"); }),
       "CreateProfileRequest.name holds a control character"},
      {"a trailing newline", create([](auto& q) { q.set_name("work out\n"); }),
       "CreateProfileRequest.name holds a control character"},
      {"3 MiB name", create([](auto& q) { q.set_name(std::string(3 * 1024 * 1024, 'n')); }),
       "CreateProfileRequest.name is longer than 1024 bytes"},
      {"a NUL in a device id", create([](auto& q) { q.add_sync_device_ids(std::string("dev\0ice", 7)); }),
       "CreateProfileRequest.sync_device_ids[0] holds a NUL byte"},
      {"a NUL in a partner id",
       create([](auto& q) { q.add_accountability_partner_user_ids(std::string("part\0ner", 8)); }),
       "CreateProfileRequest.accountability_partner_user_ids[0] holds a NUL byte"},
      {"a tab in a list id", create([](auto& q) { q.mutable_rules()->add_website_block_list_ids("li\tst"); }),
       "Rules.website_block_list_ids[0] holds a control character"},
      {"a tab in a list name",
       [&client] {
         pb::CreateBlockListRequest q;
         q.set_name("news\tsites");
         q.set_kind(pb::BlockListKind(1));
         grpc::ClientContext ctx;
         with_deadline(ctx);
         pb::BlockListResponse r;
         return client->CreateBlockList(&ctx, q, &r);
       },
       "CreateBlockListRequest.name holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.says);
  }
  EXPECT_TRUE(list(daemon).empty());
  const auto after = store_hashes(daemon.data_dir());
  EXPECT_TRUE(changed(before, after).empty()) << ::testing::PrintToString(changed(before, after));
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace vantrel_tests
