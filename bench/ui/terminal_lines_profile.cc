// For bench/ui/terminal_lines.sh: makes a profile on the daemon at SOCKET that blocks the program of
// the desktop entry APP_ID, switches it on, and exits 0 once the daemon has both. The daemon may still
// be starting: its socket is waited for, up to 60 s.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "profile_service.grpc.pb.h"

namespace pb = vantrel_daemon_protobuf;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET APP_ID\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(std::string("unix:") + argv[1], grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60))) {
    std::fprintf(stderr, "the daemon did not serve on %s\n", argv[1]);
    return 1;
  }
  auto client = pb::ProfileService::NewStub(channel);
  auto deadline = [](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  };
  pb::CreateProfileRequest create;
  create.set_name("Blocked while measuring");
  create.mutable_rules()->add_blocked_apps(argv[2]);
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    deadline(ctx);
    if (auto s = client->CreateProfile(&ctx, create, &created); !s.ok()) {
      std::fprintf(stderr, "CreateProfile: %s\n", s.error_message().c_str());
      return 1;
    }
  }
  pb::SetProfileEnabledRequest on;
  on.set_id(created.profile().id());
  on.set_enabled(true);
  pb::SetProfileEnabledResponse enabled;
  grpc::ClientContext ctx;
  deadline(ctx);
  if (auto s = client->SetProfileEnabled(&ctx, on, &enabled); !s.ok()) {
    std::fprintf(stderr, "SetProfileEnabled: %s\n", s.error_message().c_str());
    return 1;
  }
  return 0;
}
