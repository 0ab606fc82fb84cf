#include "privileged/server/locked_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/patterns/regex_entries.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/unicode.h"

namespace vantrel_privileged::locked_names {

namespace {

namespace durable = vantrel_daemon_shared::durable_file;
constexpr std::string_view kTrailer = "end ";
constexpr std::string_view kStagedName = "locked_dns_names.staged";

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

}  // namespace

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

vantrel_runtime::Result<void> Keeper::keep(const std::vector<std::string>& compounds) {
  const std::vector<std::string> entries = entries_of(compounds);
  if (entries.empty()) return forget();
  Checksum sum;
  for (const auto& e : entries) {
    sum.add(e);
    sum.add("\n");
  }
  std::lock_guard lock(mutex_);
  if (written_ == sum.value && fs::exists(file())) return {};
  if (auto made = ensure_dir(); !made) return made;
  durable::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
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
  if (auto w = durable::replace_file_in_pieces(file(), dir_ / kStagedName, produce, options); !w) {
    written_.reset();
    return w;
  }
  written_ = sum.value;
  return {};
}

vantrel_runtime::Result<void> Keeper::forget() {
  std::lock_guard lock(mutex_);
  written_.reset();
  if (::access(file().c_str(), F_OK) != 0 && errno == ENOENT) return {};
  return durable::remove(file());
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
