// Developer test accounts: prepared test users kept in one local file, "dev_test_accounts.json",
// each with a label and a ready-made token, and the display label the account summary shows for any
// signed-in token (a test user's or not).
//
// Every call reads the file afresh; nothing is cached or written. Plain blocking functions, safe to
// call from any thread at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_ui_commands::dev_accounts {

namespace fs = std::filesystem;

inline constexpr const char* kFileName = "dev_test_accounts.json";
inline constexpr const char* kPathVariable = "VANTREL_DEV_ACCOUNTS_PATH";

// The text when the file is in none of its places (93 bytes, naming both remedies).
inline constexpr std::string_view kNotFound =
    "dev_test_accounts.json not found: set VANTREL_DEV_ACCOUNTS_PATH or add the file to ui/shell/.";

struct DevAccountRecord {
  std::string id;
  std::string label;
  std::optional<std::string> note;
  std::string jwt;
};

struct DevAccountsFile {
  std::vector<DevAccountRecord> accounts;
};

// Where the file is looked for, in this order: the variable's value (used as it is, existing or not),
// the application's resource folder, the source folder fixed at build time.
struct Locations {
  std::optional<std::string> variable;  // VANTREL_DEV_ACCOUNTS_PATH when set and valid UTF-8
  std::optional<fs::path> resource_dir;
  fs::path source_dir;
  // The live process: the variable, "<prefix>/share/vantrel" beside the running executable, and
  // the shell's source folder of this build.
  static Locations of_process();
};

// The parsed file, or "read {path}: {error}", "parse dev_test_accounts.json: {reason}" or kNotFound.
vantrel_runtime::Result<DevAccountsFile> load_file(const Locations& where);

// The token of the first record whose id equals `id` byte for byte, or load_file's error, or
// "unknown dev account id: {id}".
vantrel_runtime::Result<std::string> jwt_for_account_id(const Locations& where, std::string_view id);

// The part before the first "@" of the trimmed text, trimmed again; nothing when there is no "@" or
// that part is empty.
std::optional<std::string> local_part_email(std::string_view text);

struct ResolvedDisplay {
  std::string display_label;
  std::string subject;
  std::string account_kind;  // "dev_test" or "oidc"
};

// The display of a token, for display only: its signature and expiry are not looked at. A test
// user's token (compared trimmed) is labelled with the record's label; any other token with the
// saved profile name, else its claims. Nothing when the token cannot be read.
std::optional<ResolvedDisplay> resolve_display_for_jwt(
    const Locations& where, std::string_view jwt,
    const std::function<std::optional<std::string>()>& saved_profile_name);

}  // namespace vantrel_ui_commands::dev_accounts
