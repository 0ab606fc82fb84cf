#include "ui/shell/embedded_assets.h"

namespace vantrel_ui_shell {

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(embedded_assets());
  return table;
}

}  // namespace vantrel_ui_shell
