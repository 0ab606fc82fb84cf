#include "sync/status_text.h"

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

namespace vantrel_sync::status_text {

namespace {

std::string shown(std::string_view text) {
  return vantrel_runtime::debug_quote(vantrel_runtime::sanitize_utf8(text));
}

}  // namespace

std::string status_text(const call::Status& status) {
  std::string out = "status: '";
  out += call::code_description(status.code);
  out += "'";
  if (!status.message.empty()) {
    out += ", self: ";
    out += shown(status.message);
  }
  if (!status.metadata.empty()) {
    out += ", metadata: {";
    bool first = true;
    for (const auto& [key, value] : status.metadata.entries()) {
      if (!first) out += ", ";
      first = false;
      out += shown(key);
      out += ": ";
      if (key.ends_with("-bin"))
        out += "<" + std::to_string(value.size()) + (value.size() == 1 ? " byte>" : " bytes>");
      else
        out += shown(value);
    }
    out += "}";
  }
  return out;
}

}  // namespace vantrel_sync::status_text
