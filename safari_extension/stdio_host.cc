// vantrel-safari-handler: drives the Safari handler as the platform would, over standard input and
// output. Each input line is one native message (JSON) from the extension's scripts; each reply is
// written as one line {"line": n, "reply": {...}} once the request completes, so a long poll's
// reply comes when it is answered, after later requests' replies. Safari's rules cache lives in
// the user's data folder as "safari-rules.json".
//
// Safari is not here to say whether it has the extension enabled: VANTREL_SAFARI_EXTENSION_STATE
// answers for it ("enabled" or "disabled"); without it the platform has no state to give.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The platform's extension-state answer, as the environment scripts it.
class ScriptedExtensionState final : public se::extension_state::ExtensionStateSource {
 public:
  void get_state(std::string_view, std::function<void(se::extension_state::StateAnswer)> done) override {
    const char* v = std::getenv("VANTREL_SAFARI_EXTENSION_STATE");
    se::extension_state::StateAnswer answer;
    if (v && std::string_view(v) == "enabled") answer.state = se::extension_state::ExtensionState{true};
    if (v && std::string_view(v) == "disabled") answer.state = se::extension_state::ExtensionState{false};
    done(std::move(answer));
  }
};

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
  // The client connects where the environment and the token file say, as in the handler.
  auto bridge = se::daemon_bridge::DaemonBridge::create(runtime.executor(), clock, {}, cache);
  ScriptedExtensionState platform;
  auto access = std::make_shared<se::private_browsing::IncognitoAccess>(platform);
  std::weak_ptr<se::daemon_bridge::DaemonBridge> weak = bridge;
  auto health = se::private_browsing::SafariHealthPublisher::create(*access, platform, clock,
                                                                    runtime.blocking_executor(),
                                                                    {.connected =
                                                                         [weak] {
                                                                           auto b = weak.lock();
                                                                           return b && b->connected();
                                                                         },
                                                                     .send =
                                                                         [weak](std::string frame) {
                                                                           if (auto b = weak.lock())
                                                                             b->send(frame);
                                                                         }});
  se::router::NativeMessageRouter router(bridge, access, health);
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
