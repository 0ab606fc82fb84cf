// The Screen Time companion, a separate application the desktop application asks through a
// file-drop bridge, and the small answers the page gets from its responses. Where the companion's
// folder does not exist the application holds `absent()`, which answers every exchange at once
// with kNotAvailable instead of waiting out the bridge's two minutes for an answer nobody writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_ui_commands::companion_bridge {

inline constexpr std::string_view kNotAvailable = "The Screen Time companion is not available on this system";

// The companion's answer to one command.
struct BridgeResponse {
  std::string request_id;
  bool ok = false;
  std::optional<std::string> message;
  std::optional<bool> screen_time_authorized;
  std::optional<bool> dns_permission_granted;
  std::optional<bool> has_selection;
  std::optional<std::int32_t> app_count;
  std::optional<std::vector<std::string>> bundle_ids;
};

// One exchange at a time; blocks until the companion answers or the exchange fails. Thread-safe.
class CompanionBridge {
 public:
  virtual ~CompanionBridge() = default;
  virtual vantrel_runtime::Result<BridgeResponse> send_command(std::string_view command,
                                                               std::optional<std::string> profile_id,
                                                               std::optional<bool> whitelist_mode) = 0;
};

std::shared_ptr<CompanionBridge> absent();

// The file-drop bridge in `dir`: "command.json" written through a temporary file and a rename (the
// companion never reads half a command), "response.json" polled every `poll` until `limit`. One
// exchange at a time: a second caller waits for the first to end.
struct FileDropTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds limit{120000};
};
std::shared_ptr<CompanionBridge> file_drop(std::filesystem::path dir, FileDropTiming timing = {});

// home/".local/share/group.com.vantrel.shared/vantrel_daemon_bridge".
std::filesystem::path bridge_dir_of(const std::filesystem::path& home);

// The file drop when the companion's folder exists, else absent().
std::shared_ptr<CompanionBridge> of_this_system();

// The page's answers (snake-case keys).
// {has_selection, app_count (a negative count reads 0), bundle_ids, message}
nlohmann::ordered_json selection_payload(const BridgeResponse& r);
// {ok, screen_time_authorized, dns_permission_granted, message}, absent values as null.
nlohmann::ordered_json status_payload(const BridgeResponse& r);
// The app picker: ok and a selection reported. The web picker: ok and no selection denied.
bool app_picker_answer(const BridgeResponse& r);
bool web_picker_answer(const BridgeResponse& r);

}  // namespace vantrel_ui_commands::companion_bridge
