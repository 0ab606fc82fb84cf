// What one call to the cloud carries and gives back, apart from the generated stubs: the metadata of
// a request or an answer, the request and the answer as message plus metadata, and the status of a
// failed call with the metadata the server sent beside it (its retry hint, the oldest client version
// it still serves).
//
// gRPC C++'s own grpc::Status carries no metadata, and the cloud's conventions live in trailers, so
// every cloud call of the system speaks these types instead.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel_sync::call {

// Request or answer metadata in the order it was written or received. Keys are lower case.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `key` with `value` (appends when there was none).
  void set(std::string key, std::string value);
  // Appends another value of `key` (what a peer may send several times).
  void add(std::string key, std::string value);
  void remove(std::string_view key);
  // The first value of `key`, or null.
  const std::string* get(std::string_view key) const;
  std::size_t count(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// An outgoing request: the message and the metadata written on it.
template <class T>
struct Request {
  T message;
  Metadata metadata;
};

// An answer: the message and the server's initial metadata.
template <class T>
struct Response {
  T message;
  Metadata metadata;
};

// The status of a failed call: code, message and the metadata the server sent with it (the trailers,
// which for a trailers-only answer are its only headers). Code OK never stands for a failure here.
struct Status {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  Metadata metadata;

  Status() = default;
  Status(grpc::StatusCode c, std::string m) : code(c), message(std::move(m)) {}
  Status(grpc::StatusCode c, std::string m, Metadata md)
      : code(c), message(std::move(m)), metadata(std::move(md)) {}
};

template <class T>
using Outcome = std::expected<T, Status>;

// The description of a status code in the rendered text form ("Some resource has been exhausted").
std::string_view code_description(grpc::StatusCode code);

// The snake-case name of a code ("resource_exhausted"; "unknown" for a number outside 0 to 16).
std::string_view code_name(grpc::StatusCode code);

// The text form of a status every cloud error text embeds: "code: '<description>'" and, when the
// message is not empty, ", message: " and the message in double quotes with escapes.
std::string render(const Status& status);

}  // namespace vantrel_sync::call
