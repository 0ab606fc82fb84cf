// The frame of the desktop application's cloud commands: one unary call on behalf of the signed-in
// user. The service's client over the endpoint's shared channel (its failure text unchanged), the
// bearer credential from the token the page's session holds (its failure text unchanged, nothing
// sent), the call under its bound (30 s; 120 s for the account deletion) once the channel is ready
// (one that cannot connect: UNKNOWN "Service was not ready: " and the transport's text) and, for a
// failed call, "<label>: " and the status text (status_text.h).
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "sync/auth.h"
#include "sync/client.h"
#include "sync/status_text.h"

namespace vantrel_sync::cloud_call {

enum class Service { kGroup, kPartner, kSync };

// The client of `service`: "connect vantrel_server group|partner|sync: {error}" when no channel can
// be had for the endpoint, read anew at each call. Sends nothing.
std::expected<client::CloudClient, std::string> connect(Service service, const client::CallEnv& env);

template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> unary(Service service, std::string method,
                                                        std::string label, std::string token, Req message,
                                                        client::CallEnv env, client::Nanos bound) {
  auto cloud = connect(service, env);
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  auto request = auth::apply_bearer_str(call::Request<Req>{std::move(message), {}}, token);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto answer = co_await cloud->unary_when_ready<Resp>(method, std::move(*request), bound);
  if (!answer) co_return std::unexpected(label + ": " + status_text::status_text(answer.error()));
  co_return std::move(answer->message);
}

// `unary` under the direct bound of `env` (30 s unless a test names another).
template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> direct(Service service, std::string method,
                                                         std::string label, std::string token, Req message,
                                                         client::CallEnv env) {
  const auto bound = env.direct_bound;
  co_return co_await unary<Resp>(service, std::move(method), std::move(label), std::move(token),
                                 std::move(message), std::move(env), bound);
}

}  // namespace vantrel_sync::cloud_call
