// The logs the user sends from Settings: one zip archive, made in memory, of the app's and the
// background service's log files and a short description of the computer. A signed-in user's
// archive goes to the cloud's upload route; otherwise, or when the upload fails, it is saved into
// the Downloads folder and shown in the file manager.
//
// The bearer token goes only to an https endpoint or one on this machine (loopback); an endpoint
// of another kind gets nothing, and the archive is saved instead.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/dispatch.h"

namespace vantrel_ui_commands::diagnostics {

namespace fs = std::filesystem;

inline constexpr std::size_t kLogTailBytes = 4'000'000;

struct ExportInputs {
  std::string app_version;
  fs::path downloads;                   // the user's Downloads folder, else the home folder
  std::optional<fs::path> app_log_dir;  // none: this system gave the app no log folder
  // The background service's log folders, system-wide first ("daemon-system"), then the user's
  // ("daemon").
  fs::path system_daemon_logs = "/var/log/vantrel";
  std::optional<fs::path> user_daemon_logs;
};

// The first call stores them for the process; later calls change nothing.
void remember(ExportInputs inputs);
std::optional<ExportInputs> remembered();
// This machine's inputs: XDG's Downloads folder (else home), the user's service logs.
ExportInputs inputs_of_this_system(std::string app_version);

struct LogEntry {
  std::string name;  // "{prefix}/{file name}"
  std::string contents;
};
// The ".log" files of `folder`, by name; files over kLogTailBytes keep their last kLogTailBytes from
// the first line start on. Never fails: an unreadable file holds the reason instead.
std::vector<LogEntry> log_files_in(const fs::path& folder, std::string_view prefix);

struct Archive {
  std::string file_name;  // "Vantrel-logs-{stamp}.zip"
  std::string bytes;
};
// `now_unix` seconds since the epoch; "could not pack the logs: {error}".
vantrel_runtime::Result<Archive> build_archive(const ExportInputs& inputs, std::int64_t now_unix);

struct DiagnosticsExport {
  bool uploaded = false;
  std::string path;
  std::string file_name;
};
nlohmann::ordered_json to_json(const DiagnosticsExport& e);

vantrel_runtime::Result<DiagnosticsExport> save(const fs::path& folder, const Archive& archive);

// What the upload and the reveal reach; tests record them.
struct Upload {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;
};
struct Env {
  // Sends one upload; the HTTP status, or the failure's text. Default: libcurl over HTTP/2, 90 s.
  std::function<vantrel_runtime::Result<int>(const Upload&)> send;
  // Shows the saved file: org.freedesktop.FileManager1.ShowItems, else xdg-open of its folder.
  std::function<void(const fs::path&)> reveal;
  std::function<std::int64_t()> now_unix;
  std::function<std::string()> sync_endpoint;  // default: the sync library's endpoint
};
Env env_of_this_system();

// True for an https URL, or http to a loopback host (127.0.0.0/8, [::1], localhost).
bool may_carry_bearer(std::string_view endpoint);

// The command body: {uploaded, path, fileName}, or the error text the page shows.
asio::awaitable<grpc_client::Outcome<nlohmann::ordered_json>> send_diagnostics(uictx::UiCtx& ctx, Env env);
// export_diagnostics_command with this body (in place of the library's, which has no inputs).
void register_export_diagnostics_command(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx, Env env);

}  // namespace vantrel_ui_commands::diagnostics
