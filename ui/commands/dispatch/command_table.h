// The fixed table of commands the page may invoke: each name with its mode and the arguments it
// reads from the invocation's argument object. The dispatcher compares names against exactly this
// table, byte for byte.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel_ui_commands {

// At once: the operation runs on the thread that delivered the page's call. Spawned: it runs as a
// task on the shell's asynchronous runtime.
enum class CommandMode { kAtOnce, kSpawned };

enum class ArgKind { kString, kBool, kU32, kU64, kI32, kI64, kNumber, kStringList, kObject };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
  // For a string taken from a fixed set of values: the accepted values (empty: any string).
  std::vector<std::string_view> one_of = {};
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;
};

// The whole table, in a fixed order.
std::span<const CommandSpec> command_table();

// Exact, byte-for-byte lookup; nullptr for a name that is not registered. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace vantrel_ui_commands
