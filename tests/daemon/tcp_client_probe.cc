// The desktop application's daemon client, alone: connects as the application does (the socket, or
// TCP with mutual TLS when GRPC_SERVER_ADDRESS is set), lists the profiles and prints "listed N
// profiles", or the error the application would show. Exit code 0 on success. Test code: a test
// starts it as the user it tries.
#include <cstdio>

#include "shared/runtime/runtime.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/tasks.h"

namespace {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace

int main() {
  namespace uc = vantrel_ui_commands;
  vantrel_runtime::Runtime runtime({.name = "tcp-probe", .worker_threads = 2, .blocking_threads = 2});
  uc::tasks::install_runtime({runtime.executor(), runtime.blocking_executor()});
  auto listed = std::move(*runtime.block_on(boxed(uc::grpc_client::list_profiles())));
  if (!listed) {
    std::printf("%s\n", listed.error().c_str());
    return 1;
  }
  std::printf("listed %zu profiles\n", listed->size());
  return 0;
}
