#include "sync/engine/testing/model_transport.h"

namespace vantrel_sync::engine::testing {

ModelCloud::Script<pb::PushChangesResponse, pb::PushChangesRequest> ModelCloud::fail_push(std::string text) {
  return [text](fake::Account&,
                const pb::PushChangesRequest&) -> std::expected<pb::PushChangesResponse, std::string> {
    return std::unexpected(text);
  };
}

ModelCloud::Script<pb::PullChangesResponse, pb::PullChangesRequest> ModelCloud::fail_pull(std::string text) {
  return [text](fake::Account&,
                const pb::PullChangesRequest&) -> std::expected<pb::PullChangesResponse, std::string> {
    return std::unexpected(text);
  };
}

ModelCloud::Script<pb::PushChangesResponse, pb::PushChangesRequest> ModelCloud::apply_then_lose(
    std::string text) {
  return [text](fake::Account& a,
                const pb::PushChangesRequest& r) -> std::expected<pb::PushChangesResponse, std::string> {
    bool changed = false;
    (void)fake::push(a, r, &changed);
    return std::unexpected(text);
  };
}

ModelCloud::Script<pb::PushChangesResponse, pb::PushChangesRequest> ModelCloud::edit_push(
    std::function<void(pb::PushChangesResponse&)> edit) {
  return [edit](fake::Account& a,
                const pb::PushChangesRequest& r) -> std::expected<pb::PushChangesResponse, std::string> {
    bool changed = false;
    auto answer = fake::push(a, r, &changed);
    edit(answer);
    return answer;
  };
}

ModelCloud::Script<pb::PushChangesResponse, pb::PushChangesRequest> ModelCloud::answer_push(
    std::function<pb::PushChangesResponse(const pb::PushChangesRequest&)> answer) {
  return [answer](fake::Account&,
                  const pb::PushChangesRequest& r) -> std::expected<pb::PushChangesResponse, std::string> {
    return answer(r);
  };
}

ModelCloud::Script<pb::PullChangesResponse, pb::PullChangesRequest> ModelCloud::edit_pull(
    std::function<void(pb::PullChangesResponse&)> edit) {
  return [edit](fake::Account& a,
                const pb::PullChangesRequest& r) -> std::expected<pb::PullChangesResponse, std::string> {
    auto answer = fake::pull(a, r);
    edit(answer);
    return answer;
  };
}

EngineEnv::TransportFactory ModelCloud::factory() {
  return [this](std::shared_ptr<auth::SyncJwtStore>, std::optional<std::string>) {
    return std::make_shared<ModelTransport>(*this);
  };
}

asio::awaitable<std::expected<pb::PullChangesResponse, std::string>> ModelTransport::pull_changes(
    pb::PullChangesRequest request) {
  std::lock_guard lock(cloud_.mutex);
  cloud_.pulls.push_back(request);
  cloud_.order.push_back("pull");
  if (!cloud_.pull_scripts.empty()) {
    auto script = std::move(cloud_.pull_scripts.front());
    cloud_.pull_scripts.pop_front();
    co_return script(cloud_.account, request);
  }
  co_return fake::pull(cloud_.account, request);
}

asio::awaitable<std::expected<pb::PushChangesResponse, std::string>> ModelTransport::push_changes(
    pb::PushChangesRequest request) {
  std::lock_guard lock(cloud_.mutex);
  cloud_.pushes.push_back(request);
  cloud_.order.push_back("push");
  if (!cloud_.push_scripts.empty()) {
    auto script = std::move(cloud_.push_scripts.front());
    cloud_.push_scripts.pop_front();
    co_return script(cloud_.account, request);
  }
  bool changed = false;
  co_return fake::push(cloud_.account, request, &changed);
}

}  // namespace vantrel_sync::engine::testing
