// The developer test accounts as the page sees them. This is a release build: the list is always
// empty and the file is not read for it (the account summary still reads it to label a test
// user's token).
#include "ui/commands/system/system_commands.h"

namespace vantrel_ui_commands::system_commands {

void register_dev_account_commands(CommandBodies& bodies) {
  (void)bodies.add_spawned("list_dev_test_accounts_command", [](CallContext) -> asio::awaitable<Answer> {
    co_return Answer::success(nlohmann::json::array());
  });
}

}  // namespace vantrel_ui_commands::system_commands
