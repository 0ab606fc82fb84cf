#include "bridge/core/token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/paths/paths.h"
#include "shared/daemon_shared/private_file.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/hex.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_browser_bridge_core::token {

namespace {
constexpr std::string_view kTarget = "vantrel_browser_bridge_core::token";
using vantrel_daemon_shared::UniqueFd;

// A folder only root can change: owned by root, not a link, not writable by group or others.
bool root_only_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

bool dir_is_link(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

Reader Reader::current() {
  return Reader{::geteuid()};
}

std::vector<fs::path> candidate_dirs(const Reader& reader) {
  const auto& paths = vantrel_platform::paths::process_paths();
  std::vector<fs::path> out;
  // The system folder serves a daemon run by root; an instance directory keeps everything inside it.
  const char* instance = std::getenv("VANTREL_DAEMON_INSTANCE_DIR");
  bool isolated = vantrel_platform::paths::trimmed_setting(
                      instance ? std::optional<std::string_view>(instance) : std::nullopt)
                      .has_value();
  if (reader.euid == 0 && !isolated) out.push_back(paths.system_state_dir());
  if (auto dirs = paths.daemon_dirs()) out.push_back(dirs->data);
  return out;
}

FileRead read_token_file(const fs::path& dir, const Reader& reader) {
  if (dir_is_link(dir)) return {FileVerdict::Refused, {}};
  fs::path path = dir / kTokenFileName;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {errno == ENOENT || errno == ENOTDIR ? FileVerdict::Absent : FileVerdict::Refused, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {FileVerdict::Refused, {}};
  if ((st.st_mode & 077) != 0) return {FileVerdict::Refused, {}};
  bool owner_ok = st.st_uid == reader.euid || (st.st_uid == 0 && root_only_dir(dir));
  if (!owner_ok) return {FileVerdict::Refused, {}};
  if (static_cast<std::size_t>(st.st_size) > kMaxTokenFileBytes) return {FileVerdict::Refused, {}};
  std::string text(kMaxTokenFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {FileVerdict::Refused, {}};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxTokenFileBytes) return {FileVerdict::Refused, {}};
  text.resize(got);
  if (!vantrel_runtime::is_valid_utf8(text)) return {FileVerdict::Refused, {}};
  std::string trimmed(vantrel_runtime::trim_white_space(text));
  if (trimmed.empty()) return {FileVerdict::Blank, {}};
  return {FileVerdict::Token, std::move(trimmed)};
}

std::optional<std::string> load_bridge_token_from(const std::vector<fs::path>& dirs, const Reader& reader) {
  for (const auto& dir : dirs) {
    auto r = read_token_file(dir, reader);
    if (r.verdict == FileVerdict::Refused) {
      VLOG_WARN(kTarget, "ignoring a bridge token file that is not this user's own private file",
                {"subsystem", "bridge"}, {"direction", "internal"}, {"event", "auth"},
                {"path", (dir / kTokenFileName).string()});
      continue;
    }
    if (r.verdict != FileVerdict::Token) continue;
    VLOG_DEBUG(kTarget, "loaded bridge token from file", {"subsystem", "bridge"}, {"direction", "internal"},
               {"event", "auth"});
    return std::move(r.token);
  }
  VLOG_DEBUG(kTarget, "no bridge token file found; auth disabled", {"subsystem", "bridge"},
             {"direction", "internal"}, {"event", "auth"});
  return std::nullopt;
}

std::optional<std::string> load_bridge_token(const Reader& reader) {
  return load_bridge_token_from(candidate_dirs(reader), reader);
}

std::optional<std::string> ensure_bridge_token_in(const std::vector<fs::path>& dirs,
                                                  vantrel_runtime::RandomSource& random,
                                                  const Reader& reader) {
  for (const auto& dir : dirs) {
    auto r = read_token_file(dir, reader);
    if (r.verdict == FileVerdict::Token) return std::move(r.token);
  }
  std::array<std::uint8_t, 32> bytes{};
  try {
    random.fill_bytes(bytes);
  } catch (...) {
    return std::nullopt;
  }
  std::string token = vantrel_runtime::hex_encode(bytes);
  bool persisted = false;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (dir_is_link(dir)) continue;
    fs::create_directories(dir, ec);
    if (ec) continue;
    fs::path target = dir / kTokenFileName;
    fs::path temp = dir / (std::string(".") + std::string(kTokenFileName) + ".tmp");
    // A link or a foreign file in the way is replaced, never written through.
    if (vantrel_daemon_shared::private_file::replace(target, temp, token + "\n")) persisted = true;
  }
  if (persisted) {
    VLOG_INFO(kTarget, "generated and persisted new bridge token", {"subsystem", "bridge"},
              {"direction", "internal"}, {"event", "auth"});
  } else {
    VLOG_ERROR(
        kTarget,
        "could not persist a bridge token to any candidate dir; failing CLOSED (all browser-bridge sessions "
        "will be rejected until a token can be written)",
        {"subsystem", "bridge"}, {"direction", "internal"}, {"event", "auth"});
  }
  return token;
}

std::optional<std::string> ensure_bridge_token(vantrel_runtime::RandomSource& random, const Reader& reader) {
  return ensure_bridge_token_in(candidate_dirs(reader), random, reader);
}

bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool metadata_safe(std::string_view value) {
  for (unsigned char c : value) {
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127 || c >= 128) return false;
  }
  return true;
}

}  // namespace vantrel_browser_bridge_core::token
