// The offered credential of a request (the protobuf UnlockData) as the backend takes it. A missing
// UnlockData and one with an empty oneof are both "none".
#pragma once

#include "daemon/backend/locks/unlock_flows.h"
#include "profile_service.pb.h"

namespace vantrel_daemon_server {

vantrel_daemon_backend::OfferedCredential offered_credential(const vantrel_daemon_protobuf::UnlockData* data);

// The approval token when the credential is a partner approval; null otherwise.
const std::string* partner_token(const vantrel_daemon_backend::OfferedCredential& credential);

}  // namespace vantrel_daemon_server
