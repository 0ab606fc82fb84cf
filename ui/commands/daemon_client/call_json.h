// The JSON forms the daemon calls share when they turn a reply into what the page reads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "profile_service.pb.h"

namespace vantrel_ui_commands::grpc_client::call_json {

using nlohmann::ordered_json;

// A text the reply may lack: null when it has none.
inline ordered_json opt_text(bool has, const std::string& value) {
  return has ? ordered_json(value) : ordered_json(nullptr);
}

// The texts of a repeated field, in order.
inline ordered_json string_list(const google::protobuf::RepeatedPtrField<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace vantrel_ui_commands::grpc_client::call_json
