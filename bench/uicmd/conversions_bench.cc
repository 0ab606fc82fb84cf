// Converting the page's payload of a profile with 200 blocked sites (rules, a code lock and a
// condition tree) to the protocol's Profile parts, and the stored Profile back to the page's payload.
#include <benchmark/benchmark.h>

#include "shared/runtime/base64.h"
#include "ui/commands/profiles/conversions.h"

namespace {

namespace cv = vantrel_ui_commands::conversions;
using nlohmann::json;

json page_payload() {
  json rules = {{"dns_remapping", json::object()},   {"blocked_apps", json::array()},
                {"blocked_websites", json::array()}, {"locked_files", json::array()},
                {"internet_blocked", false},         {"website_icons", json::array()}};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(600, 'x');
  auto icon = vantrel_runtime::base64_encode(std::string_view(png));
  for (int i = 0; i < 200; ++i) {
    std::string site = "site" + std::to_string(i) + ".example";
    rules["blocked_websites"].push_back(site);
    if (i % 10 == 0)
      rules["website_icons"].push_back({{"host", site}, {"png", "data:image/png;base64," + icon}});
  }
  return json{
      {"id", "p"},
      {"name", "Deep work"},
      {"rules", rules},
      {"activation_condition",
       R"({"and":{"expressions":[{"condition":{"type":"in_time_window","config":{"startTime":"09:00","endTime":"17:00"}}},{"condition":{"type":"day_of_week","config":{"days":[1,2,3,4,5]}}}]}})"},
      {"lock", {{"type", "code"}, {"code", {{"unlock_code", {{"length", 64}, {"group_size", 8}}}}}}}};
}

void PagePayloadToProtocol(benchmark::State& state) {
  const json payload = page_payload();
  for (auto _ : state) {
    auto data = cv::read_update_profile_data(payload);
    auto rules = cv::rules_data_to_proto((*data)["rules"]);
    auto condition = cv::string_to_condition_expression((*data)["activation_condition"].get<std::string>());
    auto lock = cv::lock_data_to_lock((*data)["lock"]);
    benchmark::DoNotOptimize(rules);
    benchmark::DoNotOptimize(condition);
    benchmark::DoNotOptimize(lock);
  }
}
BENCHMARK(PagePayloadToProtocol)->Unit(benchmark::kMicrosecond);

void ProtocolToPagePayload(benchmark::State& state) {
  const json payload = page_payload();
  auto data = cv::read_update_profile_data(payload);
  vantrel_daemon_protobuf::Profile profile;
  profile.set_id("p");
  *profile.mutable_rules() = cv::rules_data_to_proto((*data)["rules"]);
  *profile.mutable_activation_condition() =
      **cv::string_to_condition_expression((*data)["activation_condition"].get<std::string>());
  *profile.mutable_lock() = *cv::lock_data_to_lock((*data)["lock"]);
  for (auto _ : state) {
    auto page = cv::profile_to_data(profile);
    auto text = page.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(ProtocolToPagePayload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
