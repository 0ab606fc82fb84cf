// The page's group commands against the fake cloud:
//   list_my_groups with 200 groups of 50 members: the command's cost beyond the call itself, split
//   into the channel lookup (connect), the request (message, bearer credential, encoding), the
//   conversion into GroupInfo records and the JSON text for the page (the dispatcher's UTF-8 check
//   and the shell's writing of the answer), each at p50 and p99 over the
//   samples (goal: the four together under 20 ms at p99); and the whole command for comparison.
//   100 concurrent list_group_messages on one channel: the wall time of the batch and each call's
//   p50 and p99 (printed).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "shared/runtime/json_text.h"
#include "shared/runtime/runtime.h"
#include "sync/auth.h"
#include "sync/cloud_call.h"
#include "sync/group.h"
#include "sync/grpc_call.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace group = vantrel_sync::group;
namespace pb = vantrel_daemon_protobuf;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
  std::vector<double> samples;
  void add(Clock::duration d) { samples.push_back(ms(d)); }
  double at(double q) {
    std::sort(samples.begin(), samples.end());
    return samples.empty()
               ? 0
               : samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  }
  void print(const char* what) {
    std::printf("  %-28s p50 %8.3f ms   p99 %8.3f ms\n", what, at(0.50), at(0.99));
  }
};

pb::ListMyGroupsResponse big_answer() {
  pb::ListMyGroupsResponse answer;
  for (int g = 0; g < 200; ++g) {
    auto* group = answer.add_groups();
    group->set_id("grp-" + std::to_string(g));
    group->set_name("A group of fifty people, number " + std::to_string(g));
    group->set_owner_user_id("user-0");
    group->set_role(pb::GROUP_MEMBER_ROLE_MEMBER);
    group->set_member_count(50);
    group->set_member_cap(50);
    group->set_created_at_unix(1'800'000'000 + g);
    group->set_invite_code("gcode-" + std::to_string(g));
    group->set_unread_count(g % 7);
    for (int m = 0; m < 50; ++m) {
      auto* member = group->add_members();
      member->set_user_id("user-" + std::to_string(m));
      member->set_role(m == 0 ? pb::GROUP_MEMBER_ROLE_OWNER : pb::GROUP_MEMBER_ROLE_MEMBER);
      member->set_display_name("Member Number " + std::to_string(m));
      member->set_joined_at_unix(1'800'000'000 + m);
    }
  }
  return answer;
}

// One list_group_messages; its time into `*out`, a failure as a negative time.
asio::awaitable<void> one_list(std::string token, vantrel_sync::client::CallEnv env, double* out,
                               std::atomic<int>* done) {
  auto t0 = Clock::now();
  auto r = co_await group::rpc::list_group_messages(std::move(token), "grp-0", 0, 100, std::move(env));
  *out = r && (*r)["messages"].size() == 100 ? ms(Clock::now() - t0) : -1;
  done->fetch_add(1);
}

}  // namespace

int main() {
  fake::FakeCloud cloud;
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  const auto answer = big_answer();
  cloud.set_handler("GroupService/ListMyGroups", [bytes = answer.SerializeAsString()](fake::CallContext&) {
    fake::Answer a;
    a.kind = fake::Answer::Kind::Reply;
    a.payload = bytes;
    return a;
  });
  pb::ListGroupMessagesResponse page;
  for (int i = 0; i < 100; ++i) {
    auto* m = page.add_messages();
    m->set_id("msg-" + std::to_string(i));
    m->set_group_id("grp-0");
    m->set_sender_display_name("Somebody");
    m->set_kind(pb::GROUP_MESSAGE_KIND_TEXT);
    m->set_body(std::string(120, 'x'));
    m->set_seq(i + 1);
  }
  cloud.set_handler("GroupService/ListGroupMessages", [bytes = page.SerializeAsString()](fake::CallContext&) {
    fake::Answer a;
    a.kind = fake::Answer::Kind::Reply;
    a.payload = bytes;
    return a;
  });
  const std::string token = fake::make_test_token("https://id.test", "bench", 4'000'000'000);
  vantrel_runtime::Runtime rt({.name = "bench", .worker_threads = 4});
  vantrel_sync::client::CallEnv env;
  constexpr int kSamples = 200;

  // Warm the channel once.
  if (!rt.block_on(group::rpc::list_my_groups(token, env))) return 1;

  Stats connect, request, call, convert, json, whole, overhead;
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = Clock::now();
    auto client = vantrel_sync::cloud_call::connect(vantrel_sync::cloud_call::Service::kGroup, env);
    auto t1 = Clock::now();
    auto bearer =
        vantrel_sync::auth::apply_bearer_str(vantrel_sync::call::Request<pb::ListMyGroupsRequest>{}, token);
    auto bytes = vantrel_sync::grpc_call::serialise(bearer->message);
    auto t2 = Clock::now();
    auto answer = rt.block_on(client->unary<pb::ListMyGroupsResponse>("ListMyGroups", std::move(*bearer)));
    auto t3 = Clock::now();
    std::optional<pb::ListMyGroupsResponse> got;
    if (answer) got = std::move(answer->message);
    if (!got || got->groups_size() != 200) {
      std::fprintf(stderr, "the call failed\n");
      return 1;
    }
    group::Json records = group::Json::array();
    for (const auto& g : got->groups()) records.push_back(group::group_from_proto(g));
    auto t4 = Clock::now();
    // As the application answers the page: the dispatcher's check that every string can be written,
    // then the shell's one writing of {"ok":true,"value":…}.
    if (!vantrel_runtime::json_strings_valid_utf8(records)) return 1;
    std::string text = "{\"ok\":true,\"value\":";
    vantrel_runtime::append_json_value(text, records);
    text.push_back('}');
    auto t5 = Clock::now();
    (void)bytes;
    connect.add(t1 - t0);
    request.add(t2 - t1);
    call.add(t3 - t2);
    convert.add(t4 - t3);
    json.add(t5 - t4);
    overhead.add((t1 - t0) + (t2 - t1) + (t5 - t3));

    auto w0 = Clock::now();
    auto full = rt.block_on(group::rpc::list_my_groups(token, env));
    if (full) (void)full->dump();
    whole.add(Clock::now() - w0);
    if (!full) return 1;
  }
  std::printf("list_my_groups, 200 groups of 50 members, %d samples\n", kSamples);
  connect.print("channel lookup (connect)");
  request.print("request (bearer, encoding)");
  convert.print("conversion (GroupInfo)");
  json.print("JSON text for the page");
  overhead.print("overhead beyond the call");
  call.print("the call itself");
  whole.print("whole call function");
  const double p99 = overhead.at(0.99);
  std::printf("  goal: overhead under 20 ms at p99: %s (%.3f ms)\n", p99 < 20 ? "met" : "NOT MET", p99);

  // 100 concurrent list_group_messages on one channel.
  for (int round = 0; round < 3; ++round) {
    std::vector<double> each(100, 0.0);
    std::atomic<int> done{0};
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i)
      asio::co_spawn(asio::make_strand(rt.executor()), one_list(token, env, &each[i], &done), asio::detached);
    while (done.load() < 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double wall = ms(Clock::now() - start);
    std::sort(each.begin(), each.end());
    std::printf(
        "100 concurrent list_group_messages (100 messages each) on one channel, round %d: wall %.1f ms, "
        "per call p50 %.2f ms p99 %.2f ms\n",
        round + 1, wall, each[50], each[98]);
  }
  std::printf("calls the fake received: %zu\n", cloud.calls("GroupService/ListGroupMessages").size());
  return 0;
}
