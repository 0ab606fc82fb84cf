#include "ui/commands/companion_bridge.h"

namespace vantrel_ui_commands::companion_bridge {
namespace {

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

json selection_payload(const BridgeResponse& r) {
  std::uint32_t count = r.app_count && *r.app_count > 0 ? static_cast<std::uint32_t>(*r.app_count) : 0;
  return json{{"has_selection", r.has_selection.value_or(false)},
              {"app_count", count},
              {"bundle_ids", r.bundle_ids.value_or(std::vector<std::string>{})},
              {"message", or_null(r.message)}};
}

json status_payload(const BridgeResponse& r) {
  return json{{"ok", r.ok},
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
