// Tests that start real child processes: socket claims racing, mutual-TLS provisioning racing,
// files replaced under SIGKILL, and gRPC served from a claimed socket and over mutual TLS.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_unix.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/daemon_shared/tests/temp_dir.h"
#include "tests/daemon_shared/echo_service.h"

extern char** environ;

namespace vantrel_daemon_shared {
namespace {

using testing::read_text;
using testing::TempDir;

std::string helper_path() {
  const char* bin = std::getenv("VANTREL_BIN_DIR");
  return std::string(bin ? bin : "bin") + "/vantrel-daemon-shared-helper";
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
  int in = -1;   // write end of the child's standard input, when asked for

  // The first line of its output (up to the newline), leaving the rest to read_all.
  std::string read_line() {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1) {
      text += c;
      if (c == '\n') break;
    }
    return text;
  }
  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }

  std::string read_all() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    out = -1;
    return text;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// With `with_input`, the child's standard input is a pipe the test holds (Child::in).
Child spawn(std::vector<std::string> args, bool with_input = false) {
  args.insert(args.begin(), helper_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int input_fds[2] = {-1, -1};
  if (with_input) {
    EXPECT_EQ(::pipe2(input_fds, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (with_input) posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  c.out = pipe_fds[0];
  if (with_input) {
    ::close(input_fds[0]);
    c.in = input_fds[1];
  }
  return c;
}

TEST(CrossProcessTest, TwoServersRaceForOneSocket) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const std::string sock = (dir / "daemon.sock").string();
    // The winner holds the socket until both have said how their claim went.
    Child a = spawn({"claim", sock}, true);
    Child b = spawn({"claim", sock}, true);
    std::string out_a = a.read_line();
    std::string out_b = b.read_line();
    a.close_input();
    b.close_input();
    out_a += a.read_all();
    out_b += b.read_all();
    const int rc_a = a.wait();
    const int rc_b = b.wait();
    ASSERT_EQ((rc_a == 0) + (rc_b == 0), 1) << out_a << " / " << out_b;
    const std::string& loser = rc_a == 0 ? out_b : out_a;
    EXPECT_EQ(rc_a == 0 ? rc_b : rc_a, 3);
    EXPECT_TRUE(loser.starts_with("another process already serves " + sock + " (")) << loser;
    EXPECT_NE(loser.find("); refusing to take it over \u2014 is a second Vantrel daemon running?"),
              std::string::npos);
  }
}

TEST(CrossProcessTest, GrpcServedFromAClaimedSocket) {
  TempDir dir;
  const auto sock = dir / "daemon.sock";
  Child server = spawn({"echo-server", sock.string()});
  char line[16] = {};
  ASSERT_GT(::read(server.out, line, sizeof line - 1), 0);
  ASSERT_EQ(std::string(line), "serving\n");

  for (int i = 0; i < 3; ++i) {
    auto channel = grpc_unix::checked_unix_channel(sock);
    ASSERT_TRUE(channel) << channel.error().message;
    auto stub = vantrel_test::Echo::NewStub(*channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    vantrel_test::EchoRequest req;
    req.set_text("hello " + std::to_string(i));
    vantrel_test::EchoReply reply;
    grpc::Status status = stub->Say(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.text(), req.text());
  }

  // A second server is refused while the first serves.
  Child second = spawn({"echo-server", sock.string()});
  const std::string refused = second.read_all();
  EXPECT_EQ(second.wait(), 3);
  EXPECT_NE(refused.find("another process already serves"), std::string::npos) << refused;

  ::kill(server.pid, SIGTERM);
  server.read_all();
  EXPECT_EQ(server.wait(), 0);
  // Once it is gone, the next server claims the left-behind socket.
  auto listener = daemon_ipc::bind_unix_listener(sock);
  EXPECT_TRUE(listener) << listener.error().message;
}

TEST(CrossProcessTest, FourProcessesProvisionOneConsistentSet) {
  TempDir tmp;
  const auto dir = tmp / "mtls";
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) children.push_back(spawn({"provision", dir.string()}));
  std::vector<std::string> cas;
  for (auto& c : children) {
    cas.push_back(c.read_all());
    EXPECT_EQ(c.wait(), 0) << cas.back();
  }
  for (const auto& ca : cas) EXPECT_EQ(ca, cas[0]) << "every process returned the same authority";
  auto material = mtls_provision::load_in(dir);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->ca_cert, cas[0]);
  EXPECT_FALSE(std::filesystem::exists(dir / ".provision.lock"));

  const std::string verify = "openssl verify -CAfile '" + (dir / "ca.crt").string() + "' '" +
                             (dir / "server.crt").string() + "' '" + (dir / "client.crt").string() +
                             "' >/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);

  // A real handshake with client certificates over loopback TCP.
  auto service = vantrel_test::make_echo_service();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", mtls_provision::server_credentials(*material), &port);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  auto call = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), creds);
    auto stub = vantrel_test::Echo::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    vantrel_test::EchoRequest req;
    req.set_text("over tls");
    vantrel_test::EchoReply reply;
    return stub->Say(&ctx, req, &reply);
  };
  grpc::Status ok = call(mtls_provision::client_credentials(*material));
  EXPECT_TRUE(ok.ok()) << ok.error_message();

  // Without a client certificate, or with one of another installation, the handshake fails.
  grpc::SslCredentialsOptions no_cert;
  no_cert.pem_root_certs = material->ca_cert;
  EXPECT_FALSE(call(grpc::SslCredentials(no_cert)).ok());
  auto stranger = *mtls_provision::generate_material();
  stranger.ca_cert = material->ca_cert;  // trusts the server, but presents a foreign client certificate
  EXPECT_FALSE(call(mtls_provision::client_credentials(stranger)).ok());
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(CrossProcessTest, ReplacementKilledAtRandomIsNeverTorn) {
  TempDir dir;
  const auto target = dir / "store.json";
  const std::size_t size = 64 * 1024;
  testing::write_text(target, std::string(size, 'a'));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_a = 0;
  for (int i = 0; i < 200; ++i) {
    Child c = spawn({"durable", target.string(), (dir / "store.json.tmp").string(), std::to_string(size)});
    char ready[8] = {};
    ASSERT_GT(::read(c.out, ready, sizeof ready - 1), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(c.pid, SIGKILL);
    c.read_all();
    c.wait();
    const std::string text = read_text(target);
    ASSERT_EQ(text.size(), size) << "round " << i;
    const char first = text[0];
    ASSERT_TRUE(first == 'a' || first == 'b');
    ASSERT_EQ(text.find_first_not_of(first), std::string::npos) << "torn file in round " << i;
    saw_a += first == 'a';
  }
  // Every child finished one replacement (to b) before it was killed; how many got further depends on
  // the disk's flush time, so it is reported, not asserted.
  std::printf("rounds killed after a second replacement: %d of 200\n", saw_a);
}

}  // namespace
}  // namespace vantrel_daemon_shared
