#include "privileged/server/locked_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/patterns/regex_entries.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/unicode.h"

namespace vantrel_privileged::locked_names {

namespace {

namespace durable = vantrel_daemon_shared::durable_file;
constexpr std::string_view kTrailer = "end ";
constexpr std::string_view kStagedName = "locked_dns_names.staged";
constexpr std::string_view kHolderStagedName = "locked_dns_names.holder.staged";
constexpr std::size_t kMaxHolderBytes = 8192;

// FNV-1a, 64 bits: the file is root's alone, so the checksum only has to notice damage.
struct Checksum {
  std::uint64_t value = 0xcbf29ce484222325ull;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) {
      value ^= c;
      value *= 0x100000001b3ull;
    }
  }
};

std::string hex(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return out;
}

// A line that can be an entry: not empty, not too long, UTF-8 without control characters.
bool reads_as_entry(std::string_view line) {
  if (line.empty() || line.size() > kMaxEntryBytes) return false;
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return false;
  return vantrel_runtime::is_valid_utf8(line);
}

std::string trailer_of(std::size_t count, std::uint64_t sum) {
  return std::string(kTrailer) + std::to_string(count) + " " + hex(sum) + "\n";
}

// The trailer's count and checksum, when `line` is one.
std::optional<std::pair<std::size_t, std::uint64_t>> parse_trailer(std::string_view line) {
  if (!line.starts_with(kTrailer)) return std::nullopt;
  line.remove_prefix(kTrailer.size());
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::size_t count = 0;
  std::uint64_t sum = 0;
  const auto c = std::from_chars(line.data(), line.data() + space, count);
  if (c.ec != std::errc() || c.ptr != line.data() + space) return std::nullopt;
  const std::string_view digits = line.substr(space + 1);
  if (digits.size() != 16) return std::nullopt;
  const auto s = std::from_chars(digits.data(), digits.data() + digits.size(), sum, 16);
  if (s.ec != std::errc() || s.ptr != digits.data() + digits.size()) return std::nullopt;
  return std::pair{count, sum};
}

vantrel_runtime::Error os_failure(const std::string& what, int err) {
  return vantrel_runtime::Error{what + ": " + std::strerror(err)};
}

// A whole file of root's alone, read never through a link nor blocking on a FIFO; nothing when it is
// missing.
vantrel_runtime::Result<std::optional<std::string>> read_own_file(const fs::path& path, std::uint64_t limit) {
  vantrel_daemon_shared::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_failure("open " + path.string(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("inspect " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return vantrel_runtime::fail(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return vantrel_runtime::fail(path.string() + " belongs to another user");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return vantrel_runtime::fail(path.string() + " is too large");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure("read " + path.string(), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

std::optional<std::uint16_t> port_of_peer(std::string_view peer) {
  if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return std::nullopt;
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= peer.size()) return std::nullopt;
  std::uint16_t port = 0;
  const auto* end = peer.data() + peer.size();
  const auto r = std::from_chars(peer.data() + colon + 1, end, port);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return port;
}

std::string read_proc_text(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string encode_holder(const Holder& holder) {
  return std::string(kHolderHeader) + "\n" + std::to_string(holder.uid) + "\n" + holder.folder + "\n";
}

std::optional<Holder> decode_holder(std::string_view text) {
  const std::string head = std::string(kHolderHeader) + "\n";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  const auto eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  Holder holder;
  const auto r = std::from_chars(text.data(), text.data() + eol, holder.uid);
  if (r.ec != std::errc() || r.ptr != text.data() + eol) return std::nullopt;
  text.remove_prefix(eol + 1);
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  holder.folder = std::string(text.substr(0, text.size() - 1));
  if (!holder.folder.starts_with('/') || holder.folder.find('\n') != std::string::npos) return std::nullopt;
  return holder;
}

std::optional<uid_t> socket_uid_in(std::string_view table, std::uint16_t port) {
  std::optional<uid_t> found;
  bool first = true;
  while (!table.empty()) {
    const auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    if (first) {  // the header
      first = false;
      continue;
    }
    std::string_view fields[8];
    int n = 0;
    while (n < 8) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find_first_of(" \t");
      fields[n++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (n < 8 || fields[3] != "01") continue;  // established only
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const auto p =
        std::from_chars(fields[1].data() + colon + 1, fields[1].data() + fields[1].size(), local_port, 16);
    if (p.ec != std::errc() || local_port != port) continue;
    uid_t uid = 0;
    const auto u = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (u.ec != std::errc()) continue;
    if (found && *found != uid) return std::nullopt;
    found = uid;
  }
  return found;
}

std::optional<Holder> speaker_of(std::string_view peer, std::string_view folder) {
  if (folder.empty() || !folder.starts_with('/') || folder.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto port = port_of_peer(peer);
  if (!port) return std::nullopt;
  // An IPv4 peer may sit on an IPv6 socket (an IPv4-mapped address), and the other way round is
  // impossible: both tables are read, and they must agree.
  const auto v4 = socket_uid_in(read_proc_text("/proc/net/tcp"), *port);
  const auto v6 = socket_uid_in(read_proc_text("/proc/net/tcp6"), *port);
  if (v4 && v6 && *v4 != *v6) return std::nullopt;
  const auto uid = v4 ? v4 : v6;
  if (!uid) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(std::string(folder).c_str(), resolved) == nullptr) return std::nullopt;
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != *uid) return std::nullopt;
  return Holder{*uid, resolved};
}

std::string encode(const std::vector<std::string>& entries) {
  std::string out(kHeader);
  out += '\n';
  Checksum sum;
  for (const auto& e : entries) {
    const std::size_t at = out.size();
    out += e;
    out += '\n';
    sum.add(std::string_view(out).substr(at));
  }
  out += trailer_of(entries.size(), sum.value);
  return out;
}

Loaded decode(std::string_view text) {
  Loaded out;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without its line break was cut short: what it held is not known whole.
      out.damaged = true;
      out.problem = "the file ends inside a line";
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::size_t first = 0;
  if (!lines.empty() && lines.front() == kHeader) {
    first = 1;
  } else if (!out.damaged) {
    out.damaged = true;
    out.problem = lines.empty() ? "the file is empty" : "the header is missing";
  }
  std::optional<std::pair<std::size_t, std::uint64_t>> trailer;
  std::size_t last = lines.size();
  if (last > first) {
    trailer = parse_trailer(lines.back());
    if (trailer) --last;
  }
  Checksum sum;
  std::size_t counted = 0;
  for (std::size_t i = first; i < last; ++i) {
    sum.add(lines[i]);
    sum.add("\n");
    ++counted;
    if (reads_as_entry(lines[i])) {
      out.entries.emplace_back(lines[i]);
    } else if (!out.damaged) {
      out.damaged = true;
      out.problem = "line " + std::to_string(i + 1) + " is no entry";
    }
  }
  if (out.damaged) return out;
  if (!trailer) {
    out.damaged = true;
    out.problem = "the trailer is missing";
  } else if (trailer->first != counted || trailer->second != sum.value) {
    out.damaged = true;
    out.problem = "the entries do not match the trailer's count and checksum";
  }
  return out;
}

std::vector<std::string> entries_of(const std::vector<std::string>& compounds) {
  std::vector<std::string> out;
  for (const auto& compound : compounds) {
    if (compound.empty()) continue;
    for (auto& piece : vantrel_core::regex_entries::split_pipe_compound(compound)) {
      if (piece.empty() || piece.find_first_of("\r\n") != std::string::npos) continue;
      out.push_back(std::move(piece));
    }
  }
  return out;
}

Keeper::Keeper(fs::path dir) : dir_(std::move(dir)) {}

vantrel_runtime::Result<void> Keeper::ensure_dir() {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_failure("create " + dir_.string(), errno));
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return std::unexpected(os_failure("inspect " + dir_.string(), errno));
  if (!S_ISDIR(st.st_mode)) return vantrel_runtime::fail(dir_.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return vantrel_runtime::fail(dir_.string() + " belongs to another user; nothing is kept there");
  // The helper's own folder: nobody else may read or plant anything in it.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0)
    return std::unexpected(os_failure("restrict " + dir_.string(), errno));
  return {};
}

vantrel_runtime::Result<void> Keeper::keep(const std::vector<std::string>& compounds,
                                           const std::optional<Holder>& holder) {
  const std::vector<std::string> entries = entries_of(compounds);
  if (entries.empty()) return forget();
  Checksum sum;
  for (const auto& e : entries) {
    sum.add(e);
    sum.add("\n");
  }
  std::lock_guard lock(mutex_);
  if (written_ == sum.value && written_holder_ == holder && fs::exists(file())) return {};
  if (auto made = ensure_dir(); !made) return made;
  durable::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
  // The holder first: names never stand on disk under a holder that did not give them.
  written_.reset();
  written_holder_.reset();
  if (holder) {
    if (auto w =
            durable::replace_file(holder_file(), dir_ / kHolderStagedName, encode_holder(*holder), options);
        !w)
      return w;
  } else if (auto w = durable::remove(holder_file()); !w) {
    return w;
  }
  const auto produce = [&](const durable::PieceSink& sink) -> vantrel_runtime::Result<void> {
    std::string piece(kHeader);
    piece += '\n';
    constexpr std::size_t kPiece = 1 << 20;
    for (const auto& e : entries) {
      piece += e;
      piece += '\n';
      if (piece.size() >= kPiece) {
        if (auto w = sink(piece); !w) return w;
        piece.clear();
      }
    }
    piece += trailer_of(entries.size(), sum.value);
    return sink(piece);
  };
  if (auto w = durable::replace_file_in_pieces(file(), dir_ / kStagedName, produce, options); !w) return w;
  written_ = sum.value;
  written_holder_ = holder;
  return {};
}

vantrel_runtime::Result<void> Keeper::forget() {
  std::lock_guard lock(mutex_);
  return forget_locked();
}

vantrel_runtime::Result<void> Keeper::forget_locked() {
  written_.reset();
  written_holder_.reset();
  // The names first: a holder without names holds nothing.
  if (!(::access(file().c_str(), F_OK) != 0 && errno == ENOENT))
    if (auto w = durable::remove(file()); !w) return w;
  if (::access(holder_file().c_str(), F_OK) != 0 && errno == ENOENT) return {};
  return durable::remove(holder_file());
}

vantrel_runtime::Result<std::optional<Holder>> Keeper::read_holder() {
  auto text = read_own_file(holder_file(), kMaxHolderBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Holder>{};
  auto holder = decode_holder(**text);
  if (!holder) return vantrel_runtime::fail(holder_file().string() + " is damaged");
  return std::optional<Holder>(std::move(*holder));
}

bool Keeper::held_for_another(const std::optional<Holder>& speaker) {
  std::lock_guard lock(mutex_);
  if (::access(file().c_str(), F_OK) != 0 && errno == ENOENT) return false;
  auto holder = read_holder();
  if (!holder) return true;    // fails closed: only a holder it can read can be matched
  if (!*holder) return false;  // kept before holders were: any statement replaces them
  return !speaker || !(**holder == *speaker);
}

vantrel_runtime::Result<std::optional<Loaded>> Keeper::load() {
  std::lock_guard lock(mutex_);
  // Never through a link, never blocking on a FIFO: only a regular file of the helper's own is read.
  vantrel_daemon_shared::UniqueFd fd(::open(file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Loaded>{};
    return std::unexpected(os_failure("open " + file().string(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("inspect " + file().string(), errno));
  if (!S_ISREG(st.st_mode)) return vantrel_runtime::fail(file().string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return vantrel_runtime::fail(file().string() + " belongs to another user");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string text;
  text.resize(static_cast<std::size_t>(std::min(size, kMaxFileBytes)));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure("read " + file().string(), errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  Loaded loaded = decode(text);
  if (size > kMaxFileBytes) {
    loaded.damaged = true;
    loaded.problem = "the file is larger than any policy the helper takes; read no further";
  }
  // What this keeper would write again need not be written again.
  if (!loaded.damaged) {
    Checksum sum;
    for (const auto& e : loaded.entries) {
      sum.add(e);
      sum.add("\n");
    }
    written_ = sum.value;
  }
  return std::optional<Loaded>(std::move(loaded));
}

}  // namespace vantrel_privileged::locked_names
