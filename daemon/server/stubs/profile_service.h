// The handler interface of ProfileService: one asynchronous operation per method, named after the
// method in snake case. The server stub (profile_service_server.h) decodes each request strictly,
// calls the operation on the daemon's runtime and writes back what it answers.
//
// A unary operation answers the response message or a status. A server-streaming operation
// answers an ItemStream or a status before any item; the stub pulls the stream one item at a time
// and ends the call with the first status item, or with OK when the stream ends.
//
// Every operation has a default body that answers UNIMPLEMENTED with a text naming the method, so
// an implementation overrides only the methods it serves. Operations are called concurrently from
// the runtime's worker threads; implementations do their own locking.
#pragma once

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/stubs/profile_service_methods.h"
#include "profile_service.pb.h"

namespace vantrel_daemon_server::stubs {

namespace pb = vantrel_daemon_protobuf;

// Request metadata: the call's headers (keys lower case), in the order gRPC hands them over.
using Metadata = std::multimap<std::string, std::string>;

template <class M>
struct Request {
  M message;
  Metadata metadata;
};

template <class M>
using Reply = std::expected<M, grpc::Status>;

// The items of one server-streaming answer. next() yields the next item, a status that ends the
// stream, or nothing when the stream ended normally. It is awaited on one strand at a time and
// never again after it yielded a status or nothing. A stream dropped midway (the client left)
// is destroyed at its current suspension point.
template <class T>
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  virtual asio::awaitable<std::optional<Reply<T>>> next() = 0;
};

template <class T>
using StreamReply = std::expected<std::unique_ptr<ItemStream<T>>, grpc::Status>;

// The UNIMPLEMENTED answer of a method this daemon does not serve yet.
grpc::Status not_served(std::string_view method);

class ProfileService {
 public:
  virtual ~ProfileService() = default;

#define VANTREL_PROFILE_UNARY(Method, operation, Req, Resp) \
  virtual asio::awaitable<Reply<pb::Resp>> operation(Request<pb::Req> request);
#define VANTREL_PROFILE_STREAM(Method, operation, Req, Item) \
  virtual asio::awaitable<StreamReply<pb::Item>> operation(Request<pb::Req> request);
  VANTREL_PROFILE_SERVICE_METHODS
#undef VANTREL_PROFILE_UNARY
#undef VANTREL_PROFILE_STREAM

  // ListProfiles answered in its binary form (the bytes of a ListProfilesResponse), which the stub
  // sends as they are: a large catalog is then encoded row by row, never held as one message of every
  // profile. By default, the encoded answer of `list_profiles`.
  virtual asio::awaitable<Reply<std::string>> list_profiles_encoded(Request<pb::ListProfilesRequest> request);

  // GetBlockList, CreateBlockList and UpdateBlockList answered in their binary form (the bytes of a
  // BlockListResponse), which the stub sends as they are: a list of many entries is then written
  // straight from the record, never built as a message first. By default, the encoded answer of the
  // message-form operation.
  virtual asio::awaitable<Reply<std::string>> get_block_list_encoded(
      Request<pb::GetBlockListRequest> request);
  virtual asio::awaitable<Reply<std::string>> create_block_list_encoded(
      Request<pb::CreateBlockListRequest> request);
  virtual asio::awaitable<Reply<std::string>> update_block_list_encoded(
      Request<pb::UpdateBlockListRequest> request);

  // CreateBlockList and UpdateBlockList given the request's bytes, which the stub has put through the
  // strict decoder's checks but not yet the bound on ids (request_bounds): a list of many entries can
  // then be read straight into its record, never built as a message of strings first. UpdateBlockList's
  // bytes come unchecked (within the bound on a request's length): the operation checks them as it
  // reads them and refuses what the strict decoder refuses, as the stub would. By default, the request
  // decoded (strictly), bounded and answered by the encoded form above.
  virtual asio::awaitable<Reply<std::string>> create_block_list_from_bytes(Request<std::string> request);
  virtual asio::awaitable<Reply<std::string>> update_block_list_from_bytes(Request<std::string> request);
};

}  // namespace vantrel_daemon_server::stubs
