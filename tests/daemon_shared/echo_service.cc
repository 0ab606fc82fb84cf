#include "tests/daemon_shared/echo_service.h"

#include <unistd.h>

namespace vantrel_test {
namespace {

class EchoService final : public Echo::CallbackService {
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const EchoRequest* req,
                                EchoReply* reply) override {
    reply->set_text(req->text());
    reply->set_server_uid(::getuid());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

std::unique_ptr<Echo::CallbackService> make_echo_service() {
  return std::make_unique<EchoService>();
}

}  // namespace vantrel_test
