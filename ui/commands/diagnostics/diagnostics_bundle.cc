#include "ui/commands/diagnostics/diagnostics_bundle.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/stream_read.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "sync/cloud_endpoint.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"

extern char** environ;

namespace vantrel_ui_commands::diagnostics {
namespace {

namespace rt = vantrel_runtime;
namespace gc = vantrel_ui_commands::grpc_client;
namespace logging = vantrel_types::logging;
namespace tel = vantrel_ui_commands::ui_telemetry;
namespace df = vantrel_daemon_shared::durable_file;
constexpr std::string_view kTarget = "vantrel_uicmd::diagnostics";

constexpr std::string_view kReadme =
    "Vantrel diagnostics\n"
    "\n"
    "Logs from the Vantrel desktop app and its background service on this computer, collected when\n"
    "\"Send logs\" was pressed in Settings. Signed in, the file is sent to Vantrel under your account;\n"
    "otherwise it is saved to the Downloads folder and goes only where you send it.\n"
    "\n"
    "These logs name the profiles, apps and websites you block.\n";

std::mutex& remembered_mutex() {
  static std::mutex m;
  return m;
}
std::optional<ExportInputs>& remembered_cell() {
  static std::optional<ExportInputs> cell;
  return cell;
}

struct Stamps {
  std::string created;  // 2026-12-28T20:10:00Z
  std::string file;     // 20261228-201000
};

Stamps stamps_of(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now < 0 ? 0 : now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char created[32], file[32];
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::strftime(file, sizeof file, "%Y%m%d-%H%M%S", &tm);
  return {created, file};
}

// "NAME VERSION" of /etc/os-release (PRETTY_NAME when given), unquoted.
std::string os_release() {
  std::ifstream in("/etc/os-release");
  std::string pretty, name, version;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return rt::sanitize_utf8(pretty);
  return rt::sanitize_utf8(name + (version.empty() ? "" : " " + version));
}

std::string device_text(const ExportInputs& inputs, const Stamps& stamps) {
  utsname u{};
  const bool named = ::uname(&u) == 0;
  std::string endpoint = "?";
  if (const char* v = std::getenv("VANTREL_SYNC_URI"); v != nullptr && rt::is_valid_utf8(v)) endpoint = v;
#if VANTREL_DEVELOPMENT_BUILD
  const char* profile = "development";
#else
  const char* profile = "release";
#endif
  std::string out = "Vantrel diagnostics\n";
  out += "Created: " + stamps.created + "\n";
  out += "App: " + inputs.app_version + " (" + profile + ")\n";
  out += "OS: linux " + os_release() + (named ? std::string(" (") + u.sysname + " " + u.release + ")" : "") +
         "\n";
  out += std::string("Arch: ") + (named ? u.machine : "?") + "\n";
  out += "Sync endpoint: " + endpoint + "\n";
  return out;
}

// The last kLogTailBytes of a large file, from the first line start within them.
std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  auto failed = [&](const char* why) { return "could not read " + path.string() + ": " + why + "\n"; };
  if (!in) return failed(std::strerror(errno));
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return failed(ec.message().c_str());
  if (size > kLogTailBytes) in.seekg(static_cast<std::streamoff>(size - kLogTailBytes));
  if (!in) return failed("seek failed");
  auto read = vantrel_runtime::read_rest(in);
  if (!read) return failed("read failed");
  std::string data = std::move(*read);
  if (size <= kLogTailBytes) return data;
  if (data.size() > kLogTailBytes) data.erase(0, data.size() - kLogTailBytes);
  auto nl = data.find('\n');
  if (nl != std::string::npos && nl + 1 < data.size()) data.erase(0, nl + 1);
  return data;
}

rt::Result<std::string> zip_entries(const std::vector<LogEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  auto failed = [&](const char* text) {
    std::string out = std::string("could not pack the logs: ") + text;
    zip_error_fini(&error);
    return rt::fail(std::move(out));
  };
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return failed(zip_error_strerror(&error));
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return failed(zip_error_strerror(&error));
  }
  zip_source_keep(buffer);
  for (const auto& e : entries) {
    zip_source_t* data = zip_source_buffer(archive, e.contents.data(), e.contents.size(), 0);
    zip_int64_t index = data == nullptr ? -1 : zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (data != nullptr) zip_source_free(data);
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      zip_source_free(buffer);
      return failed(text.c_str());
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    // The format's default entry time, 1980-01-01 00:00.
    zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), 0, (0 << 9) | (1 << 5) | 1, 0);
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(buffer);
    return failed(text.c_str());
  }
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size > 0 && zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size)) != size)
      bytes.clear();
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  if (bytes.empty()) return rt::fail("could not pack the logs: the archive could not be read back");
  return bytes;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "<unknown status code>";
  }
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

rt::Result<int> curl_upload(const Upload& upload) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return rt::fail("build the upload request: libcurl could not start");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : upload.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  std::string roots = "/etc/ssl/certs/ca-certificates.crt";
#if VANTREL_DEVELOPMENT_BUILD
  if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr && *v != '\0') roots = v;
#endif
  curl_easy_setopt(curl, CURLOPT_URL, upload.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload.body->data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.body->size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(
      curl, CURLOPT_HTTP_VERSION,
      upload.url.starts_with("http://") ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code == CURLE_OPERATION_TIMEDOUT)
    return rt::fail("the upload timed out", rt::ErrorCode::DeadlineExceeded);
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
    return rt::fail(std::string("connect vantrel_server: ") + curl_easy_strerror(code),
                    rt::ErrorCode::Unavailable);
  if (code != CURLE_OK) return rt::fail(std::string("send the logs: ") + curl_easy_strerror(code));
  return static_cast<int>(status);
}

void spawn_detached(std::vector<std::string> argv) {
  std::thread([argv = std::move(argv)] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0)
      ::waitpid(pid, nullptr, 0);
  }).detach();
}

void show_in_file_manager(const fs::path& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus != nullptr) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply != nullptr) {
        shown = true;
        g_variant_unref(reply);
      }
      g_free(uri);
    }
    g_object_unref(bus);
  }
  if (error != nullptr) g_error_free(error);
  // No file manager on the bus: open the folder (the path is one argument; no shell reads it).
  if (!shown) spawn_detached({"xdg-open", path.parent_path().string()});
}

bool loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

void remember(ExportInputs inputs) {
  std::lock_guard lock(remembered_mutex());
  if (!remembered_cell()) remembered_cell() = std::move(inputs);
}

std::optional<ExportInputs> remembered() {
  std::lock_guard lock(remembered_mutex());
  return remembered_cell();
}

ExportInputs inputs_of_this_system(std::string app_version) {
  ExportInputs in;
  in.app_version = std::move(app_version);
  const char* home = std::getenv("HOME");
  const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr)
    in.downloads = downloads;
  else if (home != nullptr)
    in.downloads = home;
  if (home != nullptr && *home != '\0') in.user_daemon_logs = fs::path(home) / ".local/state/vantrel/logs";
  return in;
}

std::vector<LogEntry> log_files_in(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == ".log" && fs::is_regular_file(it->path(), type_ec))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<LogEntry> out;
  for (const auto& f : files)
    out.push_back({std::string(prefix) + "/" + rt::sanitize_utf8(f.filename().string()), read_log(f)});
  return out;
}

rt::Result<Archive> build_archive(const ExportInputs& inputs, std::int64_t now_unix) {
  const Stamps stamps = stamps_of(now_unix);
  std::vector<LogEntry> entries = {{"README.txt", std::string(kReadme)},
                                   {"device.txt", device_text(inputs, stamps)}};
  if (!inputs.app_log_dir) {
    entries.push_back({"app/README.txt", "This system gave the app no log directory.\n"});
  } else {
    auto app = log_files_in(*inputs.app_log_dir, "app");
    if (app.empty())
      entries.push_back({"app/README.txt", "No app log files in " + inputs.app_log_dir->string() + ".\n"});
    for (auto& e : app) entries.push_back(std::move(e));
  }
  auto system_logs = log_files_in(inputs.system_daemon_logs, "daemon-system");
  std::vector<LogEntry> user_logs;
  if (inputs.user_daemon_logs) user_logs = log_files_in(*inputs.user_daemon_logs, "daemon");
  if (system_logs.empty() && user_logs.empty())
    entries.push_back({"daemon/README.txt", "No log files in ~/.local/state/vantrel/logs or " +
                                                inputs.system_daemon_logs.string() + ".\n"});
  for (auto& e : system_logs) entries.push_back(std::move(e));
  for (auto& e : user_logs) entries.push_back(std::move(e));
  auto bytes = zip_entries(entries);
  if (!bytes) return std::unexpected(bytes.error());
  return Archive{"Vantrel-logs-" + stamps.file + ".zip", std::move(*bytes)};
}

nlohmann::ordered_json to_json(const DiagnosticsExport& e) {
  nlohmann::ordered_json out;
  out["uploaded"] = e.uploaded;
  out["path"] = e.path;
  out["fileName"] = e.file_name;
  return out;
}

rt::Result<DiagnosticsExport> save(const fs::path& folder, const Archive& archive) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return rt::fail("could not open " + folder.string() + ": " + ec.message());
  const fs::path target = folder / archive.file_name;
  df::ReplaceOptions options;
  options.exclusive = true;
  if (auto written = df::replace_file(target, fs::path(target.string() + ".part"), archive.bytes, options);
      !written)
    return rt::fail("could not write " + target.string() + ": " + written.error().message);
  return DiagnosticsExport{false, rt::sanitize_utf8(target.string()), archive.file_name};
}

bool may_carry_bearer(std::string_view endpoint) {
  for (unsigned char c : endpoint)
    if (c <= 0x20 || c >= 0x7f) return false;
  if (endpoint.starts_with("https://")) return true;
  if (!endpoint.starts_with("http://")) return false;
  auto rest = endpoint.substr(7);
  auto authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return loopback_host(host);
}

Env env_of_this_system() {
  Env env;
  env.send = curl_upload;
  env.reveal = show_in_file_manager;
  env.now_unix = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  env.sync_endpoint = [] { return vantrel_sync::client::vantrel_sync_uri(); };
  return env;
}

void register_export_diagnostics_command(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx, Env env) {
  (void)bodies.add_spawned("export_diagnostics_command", [ctx, env](CallContext) -> asio::awaitable<Answer> {
    auto span =
        logging::SpanHandle::create(logging::Level::Info, "vantrel_ui_commands::installed_apps",
                                    "shell.send_diagnostics", {logging::Field::empty("otel.status_code")});
    auto result = co_await tel::in_span(span, send_diagnostics(*ctx, env));
    if (!result) {
      vantrel_types::telemetry::otel::mark_error(span, result.error());
      co_return Answer::error(std::move(result.error()));
    }
    co_return Answer::success(std::move(*result));
  });
}

asio::awaitable<gc::Outcome<nlohmann::ordered_json>> send_diagnostics(uictx::UiCtx& ctx, Env env) {
  auto token = co_await ctx.auth_jwt_if_signed_in();
  auto inputs = remembered();
  if (!inputs)
    co_return std::unexpected(std::string("this build has no Downloads folder to save the logs to"));

  auto collect = logging::SpanHandle::create(logging::Level::Info, kTarget, "diagnostics.collect",
                                             {logging::Field::empty("archive_bytes")});
  const std::int64_t now = env.now_unix ? env.now_unix() : 0;
  auto job = [inputs = *inputs, now]() { return build_archive(inputs, now); };
  rt::Result<Archive> archive;
  try {
    archive = co_await tel::spawn_blocking_in(collect, tasks::runtime().blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected("collecting the logs failed: " + std::string(e.what()));
  }
  if (!archive) co_return std::unexpected(archive.error().message);
  collect.record({"archive_bytes", static_cast<std::uint64_t>(archive->bytes.size())});
  collect.reset();

  if (token) {
    std::string endpoint = env.sync_endpoint ? env.sync_endpoint() : std::string();
    while (endpoint.ends_with('/')) endpoint.pop_back();
    const std::string url = endpoint + "/diagnostics/upload";
    std::optional<std::string> failure;
    if (!may_carry_bearer(endpoint)) {
      // The token would travel in the clear to another machine: nothing is sent.
      failure = "the sync endpoint is neither https nor on this machine; the logs are not sent there";
    } else {
      auto span = tel::http_client_span("POST", url, false);
      Upload upload;
      upload.url = url;
      upload.body = &archive->bytes;
      upload.headers = {{"authorization", "Bearer " + *token},
                        {"content-type", "application/zip"},
                        {"x-vantrel-platform", "linux"},
                        {"x-vantrel-file-name", archive->file_name}};
      std::map<std::string, std::string> trace;
      {
        auto entered = span.enter();
        tel::inject_trace_headers(trace);
      }
      for (auto& [k, v] : trace) upload.headers.emplace_back(k, v);
      auto send = env.send;
      auto upload_job = [send, upload]() { return send(upload); };
      rt::Result<int> sent =
          co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(upload_job));
      if (!sent) {
        tel::record_http_failure(span, sent.error().code == rt::ErrorCode::DeadlineExceeded ? "timeout"
                                       : sent.error().code == rt::ErrorCode::Unavailable    ? "connect"
                                                                                            : "request");
        failure = sent.error().message;
      } else {
        tel::record_http_status(span, static_cast<std::uint16_t>(*sent));
        if (*sent == 201) co_return to_json(DiagnosticsExport{true, "", archive->file_name});
        vantrel_types::telemetry::otel::mark_error(logging::SpanHandle::current(),
                                                   "upload not accepted: HTTP " + std::to_string(*sent));
        failure = "the server answered " + std::to_string(*sent) + " " + reason_phrase(*sent);
      }
    }
    VLOG_WARN(kTarget, "diagnostics: upload failed, saving the archive instead", {"error", *failure});
  }
  // Writing the file and asking the file manager both block: off the runtime's workers.
  auto save_job = [folder = inputs->downloads, archive = std::move(*archive), reveal = env.reveal]() {
    auto saved = save(folder, archive);
    if (saved && reveal) reveal(saved->path);
    return saved;
  };
  auto saved = co_await vantrel_runtime::spawn_blocking(tasks::runtime().blocking, std::move(save_job));
  if (!saved) co_return std::unexpected(saved.error().message);
  co_return to_json(*saved);
}

}  // namespace vantrel_ui_commands::diagnostics
