#include "ui/commands/system/browser_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nm_host/register.h"
#include "preferences.pb.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/daemon_client/tasks.h"

extern char** environ;

namespace vantrel_ui_commands::browser_commands {
namespace {

namespace bi = vantrel_daemon_shared::browser_inventory;
namespace gc = grpc_client;
namespace logging = vantrel_types::logging;
namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;

std::string trimmed(std::string_view id) {
  return std::string(vantrel_runtime::trim_white_space(id));
}

class SystemLauncher final : public Launcher {
 public:
  vantrel_runtime::Result<ExitStatus> run(const std::string& program,
                                          const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The started program (and the browser it starts) gets the standard descriptors only.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return vantrel_runtime::fail(std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return vantrel_runtime::fail(std::strerror(errno));
    }
    if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
    return ExitStatus{false, WEXITSTATUS(status)};
  }
};

// Runs the launcher on the blocking pool: the wait for the program must not hold a runtime thread.
asio::awaitable<vantrel_runtime::Result<ExitStatus>> launch(Launcher& launcher, std::string program,
                                                            std::vector<std::string> args) {
  auto job = [&launcher, program = std::move(program), args = std::move(args)] {
    return launcher.run(program, args);
  };
  try {
    co_return co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return vantrel_runtime::fail(e.what());
  }
}

// "failed to run {program}: {error}" or "{program} exited with {status}".
asio::awaitable<gc::Outcome<void>> run_named(Launcher& launcher, std::string program,
                                             std::vector<std::string> args, std::string word) {
  auto status = co_await launch(launcher, std::move(program), std::move(args));
  if (!status) co_return std::unexpected("failed to run " + word + ": " + status.error().message);
  if (!status->success()) co_return std::unexpected(word + " exited with " + status->display());
  co_return gc::Outcome<void>{};
}

json opened_answer(bool opened, std::uint64_t retry_in_ms) {
  return json{{"opened", opened}, {"retryInMs", retry_in_ms}};
}

}  // namespace

std::string ExitStatus::display() const {
  return (signaled ? "signal: " : "exit status: ") + std::to_string(code);
}

asio::awaitable<gc::Outcome<void>> open_location_settings(const Environment& env) {
  auto page = env.desktop ? location_settings::location_page(env.desktop()) : std::nullopt;
  if (!page) co_return std::unexpected(location_settings::no_page_text());
  // Locals rather than temporaries in the co_await expression (g++ 12 mishandles those).
  std::string program(kLaunchProgram);
  std::vector<std::string> args{*page};
  auto status = co_await launch(*env.launcher, std::move(program), std::move(args));
  if (!status) co_return std::unexpected(location_settings::launch_failed_text(status.error().message));
  co_return gc::Outcome<void>{};
}

std::shared_ptr<Launcher> system_launcher() {
  static const auto launcher = std::make_shared<SystemLauncher>();
  return launcher;
}

std::string builtin_identity_document() {
  json doc = {
      {"extensionBundleId", "com.vantrel.vantrelui.safari-extension"},
      {"hostAppBundleId", "com.vantrel.vantrelui"},
      {"nmHostName", "com.vantrel.bridge"},
      {"chromeExtensionId", std::string(vantrel_nm_host::register_manifests::kDefaultChromeExtensionId)}};
  return doc.dump();
}

std::shared_ptr<Environment> default_environment() {
  auto env = std::make_shared<Environment>();
  env->identity_document = builtin_identity_document();
  return env;
}

nlohmann::ordered_json detected_browser_payload(const bi::DetectedBrowser& b) {
  // The page's key order.
  nlohmann::ordered_json out = {{"bundleId", b.bundle_id},   {"name", b.name},
                                {"installId", b.install_id}, {"extensionFamily", nullptr},
                                {"addonUrl", nullptr},       {"running", b.running}};
  if (b.extension_family) {
    out["extensionFamily"] = *b.extension_family;
    out["addonUrl"] = bi::addon_page_url(*b.extension_family);
  }
  return out;
}

asio::awaitable<gc::Outcome<nlohmann::ordered_json>> list_detected_browsers(const Environment& env) {
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "shell.list_detected_browsers",
                                          {logging::Field::empty("browser_count")});
  auto job = [detect = env.detect, span] {
    auto entered = span.enter();
    return detect();
  };
  std::vector<bi::DetectedBrowser> rows;
  try {
    rows = co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(job));
  } catch (const std::exception& e) {
    std::string text = std::string("browser scan failed: ") + e.what();
    vantrel_types::telemetry::otel::mark_error(span, text);
    co_return std::unexpected(std::move(text));
  }
  span.record(logging::Field("browser_count", static_cast<std::uint64_t>(rows.size())));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(detected_browser_payload(r));
  co_return out;
}

asio::awaitable<Hold> hold_browser_open_for_addon_install(std::string_view bundle_id) {
  auto family = bi::extension_family(trimmed(bundle_id));
  if (!family) co_return Hold{};
  pb::BeginAddonInstallRequest request;
  request.set_family(*family);
  auto reply = co_await gc::daemon_call<pb::BeginAddonInstallResponse>("BeginAddonInstall", request);
  if (!reply) {
    VLOG_WARN(kTarget, "browser setup window not opened; the daemon is not answering",
              logging::Field("family", *family), logging::Field("error", reply.error()));
    co_return Hold{};
  }
  VLOG_INFO(kTarget, "browser setup window", logging::Field("family", *family),
            logging::Field("granted", reply->granted()), logging::Field("not_needed", reply->not_needed()),
            logging::Field("window_remaining_ms", static_cast<std::uint64_t>(reply->window_remaining_ms())),
            logging::Field("retry_in_ms", static_cast<std::uint64_t>(reply->retry_in_ms())));
  if (!reply->granted() && !reply->not_needed() && reply->retry_in_ms() > 0) {
    co_return Hold{true, reply->retry_in_ms()};
  }
  co_return Hold{};
}

std::string no_extension_text(std::string_view id) {
  std::string quoted = "\"";
  for (unsigned char c : id) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          quoted += buf;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  return "Vantrel has no extension for " + quoted;
}

gc::Outcome<Command> addon_page_open_command(std::string_view bundle_id) {
  std::string id = trimmed(bundle_id);
  auto family = bi::extension_family(id);
  if (!family) return std::unexpected(no_extension_text(id));
  std::string url = bi::addon_page_url(*family);
  return Command{std::string(kLaunchProgram), {std::move(id), std::move(url)}};
}

asio::awaitable<gc::Outcome<void>> open_addon_page(Launcher& launcher, std::string_view bundle_id) {
  auto command = addon_page_open_command(bundle_id);
  if (!command) co_return std::unexpected(std::move(command.error()));
  std::string word = command->program;
  co_return co_await run_named(launcher, std::move(command->program), std::move(command->args),
                               std::move(word));
}

asio::awaitable<gc::Outcome<void>> open_in_browser(Launcher& launcher, std::string bundle_id,
                                                   std::string url) {
  // Locals rather than temporaries in the co_await expression (g++ 12 mishandles those).
  std::string program(kLaunchProgram);
  std::vector<std::string> args{std::move(bundle_id), std::move(url)};
  std::string word = "gtk-launch";
  co_return co_await run_named(launcher, std::move(program), std::move(args), std::move(word));
}

std::optional<std::string> private_windows_switch_url(std::string_view family,
                                                      std::string_view identity_document) {
  if (family == "firefox") return "about:addons";
  if (family != "chrome") return std::nullopt;
  auto doc = json::parse(identity_document, nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("chromeExtensionId");
    if (it != doc.end() && it->is_string()) return "chrome://extensions/?id=" + it->get<std::string>();
  }
  return "chrome://extensions/";
}

asio::awaitable<gc::Outcome<void>> allow_private_windows(const Environment& env, std::string_view bundle_id) {
  std::string id = trimmed(bundle_id);
  auto family = bi::extension_family(id);
  if (!family) co_return std::unexpected(no_extension_text(id));
  if ((co_await hold_browser_open_for_addon_install(id)).must_wait) co_return gc::Outcome<void>{};
  if (auto url = private_windows_switch_url(*family, env.identity_document)) {
    std::string target = id;
    auto opened = co_await open_in_browser(*env.launcher, std::move(target), std::move(*url));
    if (opened) co_return opened;
    VLOG_WARN(kTarget, "the browser did not open its extension settings", logging::Field("family", *family),
              logging::Field("error", opened.error()));
  }
  pb::OpenExtensionSettingsRequest request;
  request.set_family(*family);
  auto sent = co_await gc::daemon_call<pb::OpenExtensionSettingsResponse>("OpenExtensionSettings", request);
  if (!sent) {
    VLOG_WARN(kTarget, "could not ask the extension to open its settings", logging::Field("family", *family),
              logging::Field("error", sent.error()));
  } else if (sent->sent()) {
    co_return gc::Outcome<void>{};
  }
  co_return co_await open_addon_page(*env.launcher, id);
}

gc::Outcome<void> show_safari_extension_settings_or_safari() {
  VLOG_WARN("vantrel_ui_commands::browser_settings",
            "Safari's extension settings did not open; bringing Safari forward",
            logging::Field("error", "SafariServices is not available"));
  // Nothing to bring forward either: the fallback's own failure is what the caller sees.
  return std::unexpected(std::string("failed to run open: Safari is not available on this system"));
}

asio::awaitable<gc::Outcome<json>> open_safari_extension_settings(std::string_view bundle_id) {
  auto hold = co_await hold_browser_open_for_addon_install(bundle_id);
  if (hold.must_wait) co_return opened_answer(false, hold.retry_in_ms);
  auto shown = show_safari_extension_settings_or_safari();
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return opened_answer(true, 0);
}

asio::awaitable<gc::Outcome<json>> open_addon_page_answer(const Environment& env,
                                                          std::string_view bundle_id) {
  auto family = bi::extension_family(trimmed(bundle_id));
  if (family == "safari") co_return co_await open_safari_extension_settings(bundle_id);
  auto hold = co_await hold_browser_open_for_addon_install(bundle_id);
  if (hold.must_wait) co_return opened_answer(false, hold.retry_in_ms);
  auto opened = co_await open_addon_page(*env.launcher, bundle_id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return opened_answer(true, 0);
}

asio::awaitable<gc::Outcome<json>> allow_private_windows_answer(const Environment& env,
                                                                std::string_view bundle_id) {
  auto family = bi::extension_family(trimmed(bundle_id));
  if (family == "safari") {
    auto answer = co_await open_safari_extension_settings(bundle_id);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return json(nullptr);
  }
  auto done = co_await allow_private_windows(env, bundle_id);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return json(nullptr);
}

}  // namespace vantrel_ui_commands::browser_commands
