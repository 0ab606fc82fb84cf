#include "sync/update_required.h"

#include "shared/runtime/unicode.h"

namespace vantrel_sync::update_required {

bool is_update_required_error(std::string_view text) {
  return text.find(kMarker) != std::string_view::npos;
}

std::optional<std::string> update_required_message(std::string_view text) {
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + kMarker.size());
  while (rest.starts_with(": ")) rest.remove_prefix(2);
  if (const auto sep = rest.find(": "); sep != std::string_view::npos) rest = rest.substr(sep + 2);
  return std::string(vantrel_runtime::trim_white_space(rest));
}

}  // namespace vantrel_sync::update_required
