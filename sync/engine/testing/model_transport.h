// The fake cloud's model (tests/fakes/cloud/cloud_model.h) behind the engine's transport interface,
// in process: the engine's unit tests, fuzz target and benchmarks talk to one account without a
// server. Each call takes the next scripted answer of its method, else the model's.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/engine/round.h"
#include "sync/transport.h"
#include "tests/fakes/cloud/cloud_model.h"

namespace vantrel_sync::engine::testing {

namespace fake = vantrel_test::fake_cloud;

struct ModelCloud {
  template <class Resp, class Req>
  using Script = std::function<std::expected<Resp, std::string>(fake::Account&, const Req&)>;

  std::mutex mutex;
  fake::Account account;
  std::vector<pb::PullChangesRequest> pulls;
  std::vector<pb::PushChangesRequest> pushes;
  std::vector<std::string> order;  // "pull" and "push", as the calls came
  std::deque<Script<pb::PullChangesResponse, pb::PullChangesRequest>> pull_scripts;
  std::deque<Script<pb::PushChangesResponse, pb::PushChangesRequest>> push_scripts;

  // Scripted answers.
  static Script<pb::PushChangesResponse, pb::PushChangesRequest> fail_push(std::string text);
  static Script<pb::PullChangesResponse, pb::PullChangesRequest> fail_pull(std::string text);
  // The model applies the push, then the answer is lost (the call fails with `text`).
  static Script<pb::PushChangesResponse, pb::PushChangesRequest> apply_then_lose(
      std::string text = "push_changes: UNAVAILABLE: the connection to the client was lost");
  // The model's answer, changed by `edit`.
  static Script<pb::PushChangesResponse, pb::PushChangesRequest> edit_push(
      std::function<void(pb::PushChangesResponse&)> edit);
  // An answer made from the request alone; the model does not see the push.
  static Script<pb::PushChangesResponse, pb::PushChangesRequest> answer_push(
      std::function<pb::PushChangesResponse(const pb::PushChangesRequest&)> answer);
  static Script<pb::PullChangesResponse, pb::PullChangesRequest> edit_pull(
      std::function<void(pb::PullChangesResponse&)> edit);

  // The factory an EngineEnv takes.
  EngineEnv::TransportFactory factory();
};

class ModelTransport final : public transport::SyncTransport {
 public:
  explicit ModelTransport(ModelCloud& cloud) : cloud_(cloud) {}
  asio::awaitable<std::expected<pb::PullChangesResponse, std::string>> pull_changes(
      pb::PullChangesRequest request) override;
  asio::awaitable<std::expected<pb::PushChangesResponse, std::string>> push_changes(
      pb::PushChangesRequest request) override;

 private:
  ModelCloud& cloud_;
};

}  // namespace vantrel_sync::engine::testing
