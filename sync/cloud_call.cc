#include "sync/cloud_call.h"

#include "sync/account.h"
#include "sync/partner/rpc.h"

namespace vantrel_sync::cloud_call {

std::expected<client::CloudClient, std::string> connect(Service service, const client::CallEnv& env) {
  switch (service) {
    case Service::kGroup:
      return group::rpc::connect(env);
    case Service::kPartner:
      return partner::rpc::connect(env);
    case Service::kSync:
      break;
  }
  return account::rpc::connect(env);
}

}  // namespace vantrel_sync::cloud_call
