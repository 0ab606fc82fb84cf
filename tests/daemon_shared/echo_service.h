// The test service: answers Say with the same text and the serving process's uid.
#pragma once

#include <memory>

#include "echo_test.grpc.pb.h"

namespace vantrel_test {

std::unique_ptr<Echo::CallbackService> make_echo_service();

}  // namespace vantrel_test
