// The helper commands: installed applications and their icons (the scan and the icon work on the
// blocking pool), and the exec gate, which this system does not have.
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/installer/exec_gate_activation.h"
#include "ui/commands/system/installed_apps.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace fc = installed_apps;
using nlohmann::json;
namespace logging = vantrel_types::logging;
using R = asio::awaitable<grpc_client::Outcome<json>>;

// The icon commands' span: the page's trace, the number of items asked for (repeats counted) and
// the number of icons answered.
SpanFields icon_span(const char* list_key) {
  return {{"trace_id", "requested", "icon_count"},
          [list_key](const logging::SpanHandle& span, const json& args) {
            span.record({"requested", static_cast<std::uint64_t>(args.at(list_key).size())});
          }};
}

// Records the answer's icon count on the command span.
grpc_client::Outcome<json> counted_icons(grpc_client::Outcome<json> answer) {
  if (answer) record_declared({"icon_count", static_cast<std::uint64_t>(answer->size())});
  return answer;
}

// Runs `work` (icon cache folder -> answer) on the blocking pool; `label` names a task failure.
template <class Json = json>
asio::awaitable<grpc_client::Outcome<Json>> on_blocking_pool(std::string label,
                                                             std::function<Json(const fc::fs::path&)> work) {
  auto dir = fc::app_cache_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error().message));
  auto folder = *dir / fc::kIconCacheFolder;
  auto job = [work = std::move(work), folder] { return work(folder); };
  try {
    co_return co_await ui_telemetry::spawn_blocking_in(logging::SpanHandle::current(),
                                                       tasks::runtime().blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(label + ": " + e.what());
  }
}

// The two icon commands: the resolver on the blocking pool, then the answer's icon count recorded.
R icon_batch(std::string label, std::function<json(const fc::fs::path&)> resolver) {
  co_return counted_icons(co_await on_blocking_pool(std::move(label), std::move(resolver)));
}

}  // namespace

void register_helper_commands(CommandBodies& bodies) {
  add_traced(bodies, "list_installed_apps_command",
             [](const json&) -> asio::awaitable<grpc_client::Outcome<nlohmann::ordered_json>> {
               // The rows keep their keys in the record's order: packageName, name, iconUrl.
               auto work = [](const fc::fs::path& folder) {
                 return fc::list_with_icons(folder, fc::Sources::from_environment());
               };
               auto rows =
                   co_await on_blocking_pool<nlohmann::ordered_json>("installed app list failed", work);
               if (rows && rows->is_array()) {
                 std::uint64_t icons = 0;
                 for (const auto& row : *rows) icons += row.is_object() && row.contains("iconUrl");
                 record_declared({"app_count", static_cast<std::uint64_t>(rows->size())});
                 record_declared({"icon_count", icons});
               }
               co_return rows;
             },
             {{"trace_id", "app_count", "icon_count"}, nullptr});
  add_traced(
      bodies, "get_installed_app_icons_command",
      [](const json& a) -> R {
        auto ids = a.at("bundleIds").get<std::vector<std::string>>();
        auto work = [ids](const fc::fs::path& folder) {
          return fc::icons_for_bundle_ids(ids, folder, fc::Sources::from_environment());
        };
        co_return co_await icon_batch("installed app icon task failed", work);
      },
      icon_span("bundleIds"));
  add_traced(
      bodies, "get_app_icons_for_paths_command",
      [](const json& a) -> R {
        auto paths = a.at("paths").get<std::vector<std::string>>();
        auto work = [paths](const fc::fs::path& folder) {
          return fc::icons_for_exe_paths(paths, folder, fc::Sources::from_environment());
        };
        co_return co_await icon_batch("app icon task failed", work);
      },
      icon_span("paths"));
  // No exec gate here: the submitter answers at once, and the daemon's app blocker stops blocked
  // applications instead.
  (void)bodies.add_spawned("activate_exec_gate_command", [](CallContext) -> asio::awaitable<Answer> {
    auto submitter = exec_gate_activation::this_systems_submitter();
    co_return Answer::success(exec_gate_activation::to_json(
        exec_gate_activation::request_exec_gate_activation(*submitter, "the Guarded setup's button")));
  });
  (void)bodies.add_at_once("open_exec_gate_settings_command", [](const CallContext&) {
    return Answer::error("The exec gate's settings are not available on this system");
  });
}

}  // namespace vantrel_ui_commands::uicmd
