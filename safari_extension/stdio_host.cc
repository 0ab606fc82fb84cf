// vantrel-safari-handler: drives the Safari handler as the platform would, over standard input and
// output. Each input line is one native message (JSON) from the extension's scripts; each reply is
// written as one line {"line": n, "reply": {...}} once the request completes, so a long poll's
// reply comes when it is answered, after later requests' replies. Safari's rules cache lives in
// the user's data folder as "safari-rules.json".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/paths/paths.h"
#include "safari_extension/router.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/logging.h"

namespace {

using json = nlohmann::json;
namespace se = vantrel_safari_extension;

std::mutex g_out;

class LineContext final : public se::extension_context::ExtensionContext {
 public:
  LineContext(std::uint64_t line, std::optional<json> message) : line_(line), message_(std::move(message)) {}
  std::optional<json> message() const override { return message_; }
  void complete(json reply) override {
    std::string text = json{{"line", line_}, {"reply", std::move(reply)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(g_out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::uint64_t line_;
  std::optional<json> message_;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  vantrel_types::logging::init_with_component_to_stderr("safari-handler");
  vantrel_runtime::Runtime runtime({.name = "safari", .worker_threads = 1, .blocking_threads = 1});
  vantrel_runtime::SystemClock clock;
  std::filesystem::path file;
  if (auto dirs = vantrel_platform::paths::process_paths().daemon_dirs())
    file = dirs->data / "safari-rules.json";
  auto cache = std::make_shared<se::rules_cache::RulesCache>(file);
  auto bridge = se::daemon_bridge::DaemonBridge::create(
      runtime.executor(), clock, vantrel_browser_bridge_core::session::BridgeConfig::from_env(), cache);
  se::router::NativeMessageRouter router(bridge);
  std::string line;
  std::uint64_t n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    json message = json::parse(line, nullptr, false);
    std::optional<json> m;
    if (!message.is_discarded()) m = std::move(message);
    router.begin_request(std::make_shared<LineContext>(n, std::move(m)));
  }
  vantrel_types::logging::shutdown();
  std::fflush(nullptr);
  // The client's and gRPC's threads are still running: end without static destructors under them.
  ::_exit(0);
}
