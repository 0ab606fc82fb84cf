#include "ui/shell/app_context.h"
#include "ui/shell/embedded_assets.h"

namespace vantrel_ui_shell {

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(embedded_assets());
  return table;
}

namespace run {

AppContext inner() {
  AppContext ctx = context_without_assets();
  ctx.assets = &AssetTable::embedded();
  return ctx;
}

}  // namespace run

}  // namespace vantrel_ui_shell
