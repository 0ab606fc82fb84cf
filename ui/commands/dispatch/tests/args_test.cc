#include "ui/commands/dispatch/args.h"

#include <gtest/gtest.h>

namespace vantrel_ui_commands {
namespace {

using nlohmann::json;

const CommandSpec& spec(std::string_view name) {
  const auto* s = find_command(name);
  EXPECT_NE(s, nullptr) << name;
  return *s;
}

std::string error_of(std::string_view name, const json& args) {
  auto r = decode_args(spec(name), InvokeBody::of_json(args));
  EXPECT_FALSE(r.has_value()) << args.dump();
  return r.has_value() ? "" : r.error();
}

TEST(Args, MissingRequiredKeyNamesKeyAndCommand) {
  EXPECT_EQ(
      error_of("set_profile_enabled_command", {{"enabled", true}}),
      "invalid args `id` for command `set_profile_enabled_command`: command set_profile_enabled_command "
      "missing required key id");
}

TEST(Args, OnlyTheFirstMissingArgumentIsReported) {
  EXPECT_EQ(
      error_of("set_profile_enabled_command", json::object()),
      "invalid args `id` for command `set_profile_enabled_command`: command set_profile_enabled_command "
      "missing required key id");
  // Each of the four preferences is required.
  json full = {{"blockUnsupportedBrowsers", true},
               {"extensionReenableSeconds", 30},
               {"blockEmbeddedContent", false},
               {"requireIncognitoAccess", true}};
  for (const char* key : {"blockUnsupportedBrowsers", "extensionReenableSeconds", "blockEmbeddedContent",
                          "requireIncognitoAccess"}) {
    json args = full;
    args.erase(key);
    EXPECT_EQ(error_of("set_block_strictness_preferences_command", args),
              std::string("invalid args `") + key +
                  "` for command `set_block_strictness_preferences_command`: command "
                  "set_block_strictness_preferences_command missing required key " +
                  key);
  }
  EXPECT_TRUE(
      decode_args(spec("set_block_strictness_preferences_command"), InvokeBody::of_json(full)).has_value());
}

TEST(Args, RawBytesPayload) {
  auto r = decode_args(spec("get_profile_command"), InvokeBody::of_bytes("\x01\x02"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "invalid args `id` for command `get_profile_command`: command get_profile_command expected a value for "
      "key id but the IPC call used a bytes payload");
  // No named parameter: raw bytes are fine.
  EXPECT_TRUE(decode_args(spec("list_profiles_command"), InvokeBody::of_bytes("xyz")).has_value());
  // An optional parameter is a named parameter too.
  EXPECT_FALSE(decode_args(spec("list_installed_apps_command"), InvokeBody::of_bytes("")).has_value());
}

TEST(Args, WrongShapesGiveTheReadersReasons) {
  struct Case {
    const char* command;
    json args;
    const char* key;
    const char* reason;
  };
  const Case cases[] = {
      {"get_profile_command", {{"id", 5}}, "id", "invalid type: integer `5`, expected a string"},
      {"get_profile_command", {{"id", nullptr}}, "id", "invalid type: null, expected a string"},
      {"get_profile_command", {{"id", true}}, "id", "invalid type: boolean `true`, expected a string"},
      {"set_control_dns_command",
       {{"enabled", "true"}},
       "enabled",
       "invalid type: string \"true\", expected a boolean"},
      {"set_block_strictness_preferences_command",
       {{"blockUnsupportedBrowsers", true}, {"extensionReenableSeconds", -1}},
       "extensionReenableSeconds",
       "invalid value: integer `-1`, expected u32"},
      {"set_block_strictness_preferences_command",
       {{"blockUnsupportedBrowsers", true}, {"extensionReenableSeconds", 1.5}},
       "extensionReenableSeconds",
       "invalid type: floating point `1.5`, expected u32"},
      {"set_block_strictness_preferences_command",
       {{"blockUnsupportedBrowsers", true}, {"extensionReenableSeconds", 4294967296ull}},
       "extensionReenableSeconds",
       "invalid value: integer `4294967296`, expected u32"},
      {"set_group_member_cap_command",
       {{"groupId", "g"}, {"memberCap", 2147483648ll}},
       "memberCap",
       "invalid value: integer `2147483648`, expected i32"},
      {"get_site_icons_command",
       {{"hosts", {"a", 1}}},
       "hosts",
       "invalid type: integer `1`, expected a string"},
      {"get_site_icons_command",
       {{"hosts", "a"}},
       "hosts",
       "invalid type: string \"a\", expected a sequence"},
      {"create_profile_command", {{"data", 3}}, "data", "invalid type: integer `3`, expected a map"},
      {"open_exec_gate_settings_command",
       {{"pane", "privacy"}},
       "pane",
       "unknown variant `privacy`, expected `extensions` or `fullDiskAccess`"},
      {"set_error_reports_destination_command",
       {{"destination", "cloud"}},
       "destination",
       "unknown variant `cloud`, expected one of `production`, `local`, `off`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.command, c.args),
              std::string("invalid args `") + c.key + "` for command `" + c.command + "`: " + c.reason);
}

TEST(Args, ThresholdsOfIntegerKinds) {
  const auto& s = spec("restock_hold_emergency_command");
  auto ok = [&](json held, json gen) {
    return decode_args(
               s, InvokeBody::of_json({{"profileId", "p"}, {"heldSeconds", held}, {"begunGeneration", gen}}))
        .has_value();
  };
  EXPECT_TRUE(ok(0, 0));
  EXPECT_TRUE(ok(4294967295ull, 18446744073709551615ull));
  EXPECT_FALSE(ok(4294967296ull, 0));
  EXPECT_FALSE(ok(0, -1));
}

TEST(Args, OptionalNullAndMissingAreAbsentUnknownKeysIgnored) {
  const auto& s = spec("set_profile_enabled_command");
  auto with_null =
      decode_args(s, InvokeBody::of_json({{"id", "p"}, {"enabled", true}, {"vnTraceId", nullptr}}));
  auto without = decode_args(s, InvokeBody::of_json({{"id", "p"}, {"enabled", true}, {"extra", 1}}));
  ASSERT_TRUE(with_null.has_value());
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*with_null, *without);
  EXPECT_EQ(*without, json({{"id", "p"}, {"enabled", true}}));
  // A key that differs in case is a different key.
  EXPECT_EQ(error_of("get_profile_command", {{"ID", "p"}}),
            "invalid args `id` for command `get_profile_command`: command get_profile_command missing "
            "required key id");
}

// Every optional member of every command, given as null, is taken as absent: the command's body sees
// what it sees when the member is missing.
TEST(Args, EveryOptionalMemberOfEveryCommandIsAbsentWhenNull) {
  auto sample = [](const ArgSpec& arg) -> json {
    switch (arg.kind) {
      case ArgKind::kString:
        return arg.one_of.empty() ? json("x") : json(std::string(arg.one_of.front()));
      case ArgKind::kBool:
        return false;
      case ArgKind::kNumber:
        return 0.5;
      case ArgKind::kStringList:
        return json::array();
      case ArgKind::kObject:
        return json::object();
      default:
        return 0;
    }
  };
  int optional_members = 0;
  for (const auto& command : command_table()) {
    json missing = json::object(), null = json::object();
    for (const auto& arg : command.args) {
      if (arg.optional) {
        null[std::string(arg.key)] = nullptr;
        ++optional_members;
        continue;
      }
      missing[std::string(arg.key)] = sample(arg);
      null[std::string(arg.key)] = sample(arg);
    }
    auto from_missing = decode_args(command, InvokeBody::of_json(missing));
    auto from_null = decode_args(command, InvokeBody::of_json(null));
    ASSERT_TRUE(from_missing.has_value()) << command.name << ": " << from_missing.error();
    ASSERT_TRUE(from_null.has_value()) << command.name << ": " << from_null.error();
    EXPECT_EQ(*from_null, *from_missing) << command.name;
  }
  EXPECT_GT(optional_members, 10);
}

TEST(Args, StringsAreTakenAsTheyAre) {
  auto r = decode_args(spec("get_profile_command"), InvokeBody::of_json({{"id", "  spaced  "}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["id"], "  spaced  ");
}

TEST(Args, RecordsAsObjectOrArray) {
  EXPECT_TRUE(
      decode_args(spec("update_block_list_command"), InvokeBody::of_json({{"data", {"id", "n", {}, 1}}}))
          .has_value());
  EXPECT_TRUE(decode_args(spec("update_block_list_command"), InvokeBody::of_json({{"data", {{"id", "x"}}}}))
                  .has_value());
}

TEST(Args, CommandsWithoutArgumentsIgnoreEveryMember) {
  auto r = decode_args(spec("list_profiles_command"),
                       InvokeBody::of_json({{"vnTraceId", "0123456789abcdef"}, {"whatever", {1, 2}}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace vantrel_ui_commands
