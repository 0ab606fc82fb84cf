// The bridge token: the shared secret a browser-side client presents to the daemon's bridge in the
// metadata "x-vantrel-bridge-token", and the file "browser-bridge.token" that carries it.
//
// Where the file may live: the system folder (/var/lib/vantrel) for a daemon run by root, and the
// user's own data folder. A file is trusted only when it is a regular file reached without a
// symbolic link, not readable or writable by group or others, and owned by the reading user, or by
// root inside a folder only root can write. The daemon reads and writes only the user's folder unless
// it runs as root. The token text is never logged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/random.h"

namespace vantrel_browser_bridge_core::token {

namespace fs = std::filesystem;

inline constexpr std::string_view kTokenFileName = "browser-bridge.token";
inline constexpr std::string_view kTokenMetadataKey = "x-vantrel-bridge-token";
// A file larger than this holds no token of ours.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

// Who reads: the effective user id (tests, which run as root, pass another).
struct Reader {
  uid_t euid;
  static Reader current();
};

// The candidate folders in order: the system folder (only for root, and not when an instance
// directory is set), then the user's data folder.
std::vector<fs::path> candidate_dirs(const Reader& reader);

// Why a candidate file was not used; logged by kind only.
enum class FileVerdict { Token, Absent, Blank, Refused };
struct FileRead {
  FileVerdict verdict;
  std::string token;  // trimmed, for Token
};
FileRead read_token_file(const fs::path& dir, const Reader& reader);

// Client side: the first trusted, non-blank token of the candidates, or none.
std::optional<std::string> load_bridge_token(const Reader& reader = Reader::current());
std::optional<std::string> load_bridge_token_from(const std::vector<fs::path>& dirs, const Reader& reader);

// Daemon side: an existing token, else a new one (64 lowercase hex digits from 32 random bytes)
// written owner-only into every candidate folder that can hold it. None only when no random bytes
// could be drawn.
std::optional<std::string> ensure_bridge_token(vantrel_runtime::RandomSource& random,
                                               const Reader& reader = Reader::current());
std::optional<std::string> ensure_bridge_token_in(const std::vector<fs::path>& dirs,
                                                  vantrel_runtime::RandomSource& random,
                                                  const Reader& reader);

// Equal length and equal bytes, compared in time independent of where they differ.
bool token_matches(std::string_view presented, std::string_view expected);
// True when every byte is visible ASCII or a tab (what gRPC metadata may carry as text).
bool metadata_safe(std::string_view value);

}  // namespace vantrel_browser_bridge_core::token
