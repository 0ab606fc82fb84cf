// Requests built by reflection for every ProfileService method: secret-looking string fields
// (passwords, tokens, typed texts) hold a sentinel, other fields plain values, one member of each
// oneof chosen by the variant number. And random byte strings, for the adapter fuzz test.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vantrel_tests {

std::vector<const google::protobuf::MethodDescriptor*> profile_service_methods();

std::string filled_request(const google::protobuf::Descriptor& type, const std::string& sentinel,
                           int variant);

// How shaped_request fills a request: every text field with `text` (in the request itself and the
// messages directly in it; deeper ones get "x"), every number at its plain value, largest or smallest,
// every enumeration with `enum_value` (a value the schema may not name), every repeated text and
// number field with `entries` entries (repeated messages get one).
struct RequestShape {
  enum Number { Plain, Largest, Smallest };
  std::string text = "x";
  Number number = Plain;
  int enum_value = 1;
  int entries = 1;
};
std::string shaped_request(const google::protobuf::Descriptor& type, const RequestShape& shape);

std::string random_bytes(std::mt19937_64& rng, std::size_t max_len);

// Sends `bytes` as the one request message of `method` and reads whatever comes back (at most a few
// stream items). Returns the final status.
grpc::Status call_raw(const std::shared_ptr<grpc::Channel>& channel,
                      const google::protobuf::MethodDescriptor* method, const std::string& bytes,
                      std::chrono::milliseconds deadline);

}  // namespace vantrel_tests
