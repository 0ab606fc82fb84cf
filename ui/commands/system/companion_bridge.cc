#include "ui/commands/system/companion_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/random.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_ui_commands::companion_bridge {
namespace {

namespace rt = vantrel_runtime;
using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

class Absent final : public CompanionBridge {
 public:
  vantrel_runtime::Result<BridgeResponse> send_command(std::string_view, std::optional<std::string>,
                                                       std::optional<bool>) override {
    return vantrel_runtime::fail(std::string(kNotAvailable));
  }
};

}  // namespace

std::shared_ptr<CompanionBridge> absent() {
  return std::make_shared<Absent>();
}

namespace {

rt::Result<BridgeResponse> parse_response(std::string_view text) {
  auto parsed = rt::parse_strict(text);
  if (!parsed || !parsed->is_object()) return rt::fail("not a response");
  const json& j = *parsed;
  BridgeResponse r;
  auto id = j.find("requestId");
  auto ok = j.find("ok");
  if (id == j.end() || !id->is_string() || ok == j.end() || !ok->is_boolean())
    return rt::fail("not a response");
  r.request_id = id->get<std::string>();
  r.ok = ok->get<bool>();
  auto optional_bool = [&](const char* key, std::optional<bool>& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (auto m = j.find("message"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return rt::fail("not a response");
    r.message = m->get<std::string>();
  }
  if (!optional_bool("screenTimeAuthorized", r.screen_time_authorized) ||
      !optional_bool("dnsPermissionGranted", r.dns_permission_granted) ||
      !optional_bool("hasSelection", r.has_selection))
    return rt::fail("not a response");
  if (auto c = j.find("appCount"); c != j.end() && !c->is_null()) {
    if (!c->is_number_integer()) return rt::fail("not a response");
    const auto v = c->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return rt::fail("not a response");
    r.app_count = static_cast<std::int32_t>(v);
  }
  if (auto b = j.find("bundleIds"); b != j.end() && !b->is_null()) {
    if (!b->is_array()) return rt::fail("not a response");
    std::vector<std::string> ids;
    for (const auto& e : *b) {
      if (!e.is_string()) return rt::fail("not a response");
      ids.push_back(e.get<std::string>());
    }
    r.bundle_ids = std::move(ids);
  }
  return r;
}

class FileDrop final : public CompanionBridge {
 public:
  FileDrop(std::filesystem::path dir, FileDropTiming timing) : dir_(std::move(dir)), timing_(timing) {}

  rt::Result<BridgeResponse> send_command(std::string_view command, std::optional<std::string> profile_id,
                                          std::optional<bool> whitelist_mode) override {
    std::lock_guard exchange(mu_);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return rt::fail("create bridge dir: " + ec.message());
    const std::string request_id = rt::random_uuid_v4(random_);
    nlohmann::ordered_json cmd = nlohmann::ordered_json::object();
    cmd["command"] = std::string(command);
    cmd["profileId"] = or_null(profile_id);
    cmd["whitelistMode"] = or_null(whitelist_mode);
    cmd["requestId"] = request_id;
    const auto response = dir_ / "response.json";
    std::filesystem::remove(response, ec);
    vantrel_daemon_shared::durable_file::ReplaceOptions o;
    o.exclusive = true;
    if (auto w = vantrel_daemon_shared::durable_file::replace_file(
            dir_ / "command.json", dir_ / ".command.json.staged", cmd.dump(), o);
        !w)
      return rt::fail("write bridge command: " + w.error().message);
    const auto deadline = std::chrono::steady_clock::now() + timing_.limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(response, ec))) {
        std::ifstream in(response, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in.good() && !in.eof()) return rt::fail("read response: cannot read " + response.string());
        if (auto r = parse_response(ss.str()); r && r->request_id == request_id) return r;
      }
      std::this_thread::sleep_for(timing_.poll);
    }
    return rt::fail(
        "timed out waiting for the screen-time companion's answer \u2014 the companion does not run on "
        "Linux");
  }

 private:
  std::filesystem::path dir_;
  FileDropTiming timing_;
  std::mutex mu_;
  rt::OsRandom random_;
};

}  // namespace

std::shared_ptr<CompanionBridge> file_drop(std::filesystem::path dir, FileDropTiming timing) {
  return std::make_shared<FileDrop>(std::move(dir), timing);
}

std::filesystem::path bridge_dir_of(const std::filesystem::path& home) {
  return home / ".local/share/group.com.vantrel.shared/vantrel_daemon_bridge";
}

std::shared_ptr<CompanionBridge> of_this_system() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return absent();
  const auto dir = bridge_dir_of(home);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir.parent_path(), ec)) return absent();
  return file_drop(dir);
}

// The page's key order.
nlohmann::ordered_json selection_payload(const BridgeResponse& r) {
  std::uint32_t count = r.app_count && *r.app_count > 0 ? static_cast<std::uint32_t>(*r.app_count) : 0;
  return nlohmann::ordered_json{{"has_selection", r.has_selection.value_or(false)},
                                {"app_count", count},
                                {"bundle_ids", r.bundle_ids.value_or(std::vector<std::string>{})},
                                {"message", or_null(r.message)}};
}

nlohmann::ordered_json status_payload(const BridgeResponse& r) {
  return nlohmann::ordered_json{{"ok", r.ok},
                                {"screen_time_authorized", or_null(r.screen_time_authorized)},
                                {"dns_permission_granted", or_null(r.dns_permission_granted)},
                                {"message", or_null(r.message)}};
}

bool app_picker_answer(const BridgeResponse& r) {
  return r.ok && r.has_selection.value_or(false);
}

bool web_picker_answer(const BridgeResponse& r) {
  return r.ok && r.has_selection.value_or(true);
}

}  // namespace vantrel_ui_commands::companion_bridge
