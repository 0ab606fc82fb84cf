#include "sync/paths.h"

#include <mutex>

namespace vantrel_sync::paths {

namespace {

struct Slots {
  std::mutex mutex;
  PathResolver state;
  PathResolver config;
};

Slots& slots() {
  static Slots s;
  return s;
}

std::optional<vantrel_runtime::Result<std::filesystem::path>> ask(PathResolver Slots::*slot) {
  PathResolver resolver;
  {
    std::lock_guard lock(slots().mutex);
    resolver = slots().*slot;
  }
  if (!resolver) return std::nullopt;
  return resolver();
}

}  // namespace

void init_paths(PathResolver sync_state, PathResolver sync_config) {
  std::lock_guard lock(slots().mutex);
  if (!slots().state) slots().state = std::move(sync_state);
  if (!slots().config) slots().config = std::move(sync_config);
}

std::optional<vantrel_runtime::Result<std::filesystem::path>> sync_state_path() {
  return ask(&Slots::state);
}

std::optional<vantrel_runtime::Result<std::filesystem::path>> sync_config_path() {
  return ask(&Slots::config);
}

}  // namespace vantrel_sync::paths
