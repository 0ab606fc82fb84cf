// The applications the desktop knows: the `.desktop` entries of the XDG application folders. An
// entry's file id stands for its identifier, its Name for its name and the program its Exec line
// runs, resolved to an absolute path, for its executable.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_platform::applications {

namespace fs = std::filesystem;

struct DesktopApp {
  std::string file_id;  // "org.example.Chat.desktop" less ".desktop"; subfolders joined with "-"
  std::string name;     // the entry's untranslated Name
  std::string exec;     // absolute path of the executable, links resolved; empty when not found
  fs::path entry;       // the .desktop file
  std::vector<std::string> mime_types;  // the entry's MimeType list, in its order
  bool operator==(const DesktopApp&) const = default;
};

// The first word of an Exec value, with the key's quoting and escapes undone; none when empty or
// badly quoted.
std::optional<std::string> exec_program(std::string_view exec_value);

// Resolves a program name the way a launcher would: an absolute path as it stands, a bare name
// through `search_path` (a PATH value); links resolved. Empty when not found.
std::string resolve_program(std::string_view program, std::string_view search_path);

// Parses one entry. None for an entry that is not an application, is hidden, or has no Name/Exec.
std::optional<DesktopApp> parse_entry(std::string_view text, std::string file_id,
                                      std::string_view search_path);

// The application folders: $XDG_DATA_HOME (or ~/.local/share) then each of $XDG_DATA_DIRS (or
// /usr/local/share:/usr/share), each joined with "applications".
std::vector<fs::path> application_dirs(const std::function<std::optional<std::string>(const char*)>& getenv);

// Reads every entry under the folders (at most 8 levels deep, 64 KiB an entry, 20000 entries); the
// first folder that holds a file id wins, as the desktop's own lookup does.
std::vector<DesktopApp> scan(const std::vector<fs::path>& dirs, std::string_view search_path);

}  // namespace vantrel_platform::applications
