// The page's files as embedded into this executable (generated at build time).
#pragma once

#include <span>

#include "ui/shell/asset_table.h"

namespace vantrel_ui_shell {

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace vantrel_ui_shell
