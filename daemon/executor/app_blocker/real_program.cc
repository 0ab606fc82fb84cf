#include "daemon/executor/app_blocker/real_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "platform/processes/maps.h"

namespace vantrel_daemon_executor::app_blocker {
namespace {

std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `name` is `stem` followed by nothing but digits and dots ("python3.11", "perl5.36").
bool versioned(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

bool is_loader_name(std::string_view n) {
  // ld-linux-x86-64.so.2, ld-linux-aarch64.so.1, ld-linux.so.2, ld-musl-x86_64.so.1, ld.so, ld64.so.2
  if (n == "ld.so") return true;
  for (std::string_view stem : {"ld-linux", "ld-musl-", "ld64.so."})
    if (n.starts_with(stem)) return n.find(".so") != std::string_view::npos;
  return false;
}

// How one family of interpreters reads its command line: the single-letter options after which the
// program is not a file (it is inline code, a module or standard input), those that take a value,
// the one (if any) whose value is the script itself, and the same for long options.
struct Syntax {
  std::string_view code_flags;
  std::string_view value_flags;
  char script_flag = 0;
  std::array<std::string_view, 3> long_code{};
  std::array<std::string_view, 6> long_value{};
  bool plus_options = false;  // shells also take "+o" and the like
  bool dash_long = false;     // tclsh's long options start with one dash
};

constexpr Syntax kShell{"cs", "oO", 0, {}, {"--rcfile", "--init-file"}, true};
constexpr Syntax kPython{"cm", "WX", 0, {}, {"--check-hash-based-pycs"}};
constexpr Syntax kPerl{"eE", "I", 0, {}, {}};
constexpr Syntax kRuby{"e", "Ir", 0, {}, {}};
constexpr Syntax kNode{
    "ep",
    "rC",
    0,
    {"--eval", "--print"},
    {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type"}};
constexpr Syntax kPhp{"raBRFE", "cdz", 'f', {}, {}};
constexpr Syntax kLua{"", "el", 0, {}, {}};
constexpr Syntax kTcl{"", "", 0, {}, {"-encoding"}, false, true};

const Syntax& syntax_of(Family f) {
  switch (f) {
    case Family::Shell:
      return kShell;
    case Family::Python:
      return kPython;
    case Family::Perl:
      return kPerl;
    case Family::Ruby:
      return kRuby;
    case Family::Node:
      return kNode;
    case Family::Php:
      return kPhp;
    case Family::Lua:
      return kLua;
    case Family::Tcl:
      return kTcl;
  }
  return kShell;
}

std::optional<Family> family_named(std::string_view n) {
  for (std::string_view shell : {"sh", "dash", "bash", "zsh", "ksh", "mksh", "fish", "csh", "tcsh", "ash"})
    if (n == shell) return Family::Shell;
  if (versioned(n, "python")) return Family::Python;
  if (versioned(n, "perl")) return Family::Perl;
  if (versioned(n, "ruby")) return Family::Ruby;
  if (n == "node" || n == "nodejs") return Family::Node;
  if (versioned(n, "php")) return Family::Php;
  if (versioned(n, "lua") || n == "luajit") return Family::Lua;
  if (versioned(n, "tclsh") || versioned(n, "wish")) return Family::Tcl;
  return std::nullopt;
}

std::string resolved(std::string path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  return cwd + (cwd.back() == '/' ? "" : "/") + path;
}

bool listed(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

RunnerKind runner_named(std::string_view exe) {
  const auto n = file_name_of(exe);
  if (is_loader_name(n)) return {Runner::Loader};
  if (auto f = family_named(n)) return {Runner::Interpreter, *f};
  return {};
}

std::optional<std::string> loader_program(const std::vector<std::string>& argv, const std::string& cwd) {
  const auto at = loader_program_at(argv);
  if (!at) return std::nullopt;
  return resolved(argv[*at], cwd);
}

std::optional<std::size_t> loader_program_at(const std::vector<std::string>& argv) {
  static constexpr std::array<std::string_view, 7> kWithValue{
      "--inhibit-rpath", "--library-path",         "--preload",          "--audit",
      "--argv0",         "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") return i + 1 < argv.size() ? std::optional(i + 1) : std::nullopt;
    if (!a.starts_with("--")) return i;
    // Listing, verifying and the loader's own texts run no program.
    if (a == "--list" || a == "--verify" || a == "--help" || a == "--version" || a == "--list-tunables" ||
        a == "--list-diagnostics")
      return std::nullopt;
    if (listed(a, kWithValue)) ++i;
  }
  return std::nullopt;
}

std::optional<std::string> interpreter_script(Family family, const std::vector<std::string>& argv,
                                              const std::string& cwd) {
  const Syntax* f = &syntax_of(family);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") return i + 1 < argv.size() ? std::optional(resolved(argv[i + 1], cwd)) : std::nullopt;
    if (a == "-") return std::nullopt;  // standard input
    if (a.starts_with("--") || (f->dash_long && a.starts_with("-"))) {
      const auto name = std::string_view(a).substr(0, a.find('='));
      if (listed(name, f->long_code)) return std::nullopt;
      if (listed(name, f->long_value) && a.find('=') == std::string::npos) ++i;
      continue;
    }
    const bool option = a.size() > 1 && (a[0] == '-' || (f->plus_options && a[0] == '+'));
    if (!option) return resolved(a, cwd);
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (f->code_flags.find(c) != std::string_view::npos) return std::nullopt;
      const bool rest = j + 1 < a.size();
      if (c == f->script_flag && f->script_flag != 0) {
        if (rest) return resolved(a.substr(j + 1), cwd);
        return i + 1 < argv.size() ? std::optional(resolved(argv[i + 1], cwd)) : std::nullopt;
      }
      if (f->value_flags.find(c) != std::string_view::npos) {
        if (!rest) ++i;  // the value is the next argument; an attached one ends the cluster
        break;
      }
    }
  }
  return std::nullopt;
}

std::vector<MappedObject> mapped_objects(std::string_view maps, std::string_view loader) {
  std::vector<MappedObject> out;
  constexpr std::string_view deleted = " (deleted)";
  for (const auto& m : vantrel_platform::processes::maps_lines(maps)) {
    std::string_view path = m.path;
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    if (path == loader ||
        std::any_of(out.begin(), out.end(), [&](const MappedObject& o) { return o.path == path; }))
      continue;
    out.push_back({std::string(path), std::string(m.range), m.major, m.minor, m.inode});
  }
  return out;
}

std::vector<std::string> mapped_files(std::string_view maps, std::string_view loader) {
  std::vector<std::string> out;
  for (auto& o : mapped_objects(maps, loader)) out.push_back(std::move(o.path));
  return out;
}

std::vector<std::string> programs_run_by(RunnerKind kind, const std::vector<std::string>& argv,
                                         const std::string& cwd, const std::vector<std::string>& mapped,
                                         const std::function<bool(const std::string&)>& is_program) {
  std::vector<std::string> out;
  switch (kind.runner) {
    case Runner::None:
      break;
    case Runner::Loader:
    case Runner::SelfLoaded:
      // Only the loader takes its arguments for a program to run; any other program's are its own.
      if (kind.runner == Runner::Loader)
        if (auto program = loader_program(argv, cwd)) out.push_back(std::move(*program));
      for (const auto& m : mapped)
        if (std::find(out.begin(), out.end(), m) == out.end() && is_program(m)) out.push_back(m);
      break;
    case Runner::Interpreter:
      break;
  }
  if (reads_scripts(kind))
    if (auto script = interpreter_script(kind.family, argv, cwd);
        script && std::find(out.begin(), out.end(), *script) == out.end())
      out.push_back(std::move(*script));
  return out;
}

vantrel_runtime::Result<std::vector<OpenFileEntry>> open_files(const std::string& fd_dir) {
  std::vector<OpenFileEntry> out;
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) {
    const int cause = errno;
    // Out of descriptors or memory here says nothing of the process: the caller must look again.
    if (cause == EMFILE || cause == ENFILE || cause == ENOMEM)
      return vantrel_runtime::fail("cannot read " + fd_dir + ": " + std::strerror(cause));
    return out;
  }
  // Each entry is read relative to the folder: one walk of the process's folder, not one an entry.
  const int at = ::dirfd(dir);
  constexpr std::string_view deleted = " (deleted)";
  struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey&) const = default;
  };
  struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^
                                        static_cast<std::uint64_t>(k.dev));
    }
  };
  std::unordered_set<FileKey, FileKeyHash> files;
  std::vector<char> target(4096);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // What the descriptor reaches: most are pipes, sockets and terminals, whose names and modes
    // are not worth the further reads.
    struct stat st {};
    if (::fstatat(at, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (files.contains(FileKey{st.st_dev, st.st_ino})) continue;
    // A script is read: a descriptor open for writing only (a log, a redirected output, which may
    // be large and growing) is no program it runs. The link's own mode is the descriptor's.
    struct stat link {};
    if (::fstatat(at, e->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 || (link.st_mode & S_IRUSR) == 0) continue;
    files.insert(FileKey{st.st_dev, st.st_ino});
    // The link's text, however long: a file the kernel cannot name (a path of a page or more) is
    // still the file the descriptor reaches, and is judged by that.
    std::string path;
    for (;;) {
      const ssize_t n = ::readlinkat(at, e->d_name, target.data(), target.size());
      if (n <= 0) break;
      if (static_cast<std::size_t>(n) < target.size()) {
        path.assign(target.data(), static_cast<std::size_t>(n));
        break;
      }
      if (target.size() >= (std::size_t{1} << 20)) break;
      target.resize(target.size() * 2);
    }
    if (!path.empty() && path.front() != '/') continue;  // not a file of a folder ("anon_inode:...")
    if (std::string_view(path).ends_with(deleted)) path.resize(path.size() - deleted.size());
    out.push_back({e->d_name, std::move(path), st});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const OpenFileEntry& a, const OpenFileEntry& b) {
    return a.fd.size() != b.fd.size() ? a.fd.size() < b.fd.size() : a.fd < b.fd;
  });
  return out;
}

}  // namespace vantrel_daemon_executor::app_blocker
