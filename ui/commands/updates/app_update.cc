#include "ui/commands/updates/app_update.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/https_fetch/https_fetch.h"
#include "platform/paths/paths.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_ui_commands::app_update {

namespace rt = vantrel_runtime;
namespace hf = vantrel_platform::https_fetch;
namespace uc = update_check;

namespace {

constexpr const char* kTarget = "vantrel_ui_commands::app_update";

// One install at a time in this process; the version installed since it started.
std::mutex installing;
std::optional<std::string> installed;

std::string errno_text(int e) {
  return std::strerror(e);
}

// An octal field of a tar header (NUL- or blank-terminated); nothing when it is not one.
std::optional<std::uint64_t> octal(const char* field, std::size_t n) {
  std::size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return v;
}

std::string field_text(const char* field, std::size_t n) {
  return std::string(field, ::strnlen(field, n));
}

bool read_whole(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_whole(int fd, const char* buf, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    const ssize_t r = ::write(fd, buf + put, n - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<std::size_t>(r);
  }
  return true;
}

rt::Result<void> unpack_into(int in, int dir) {
  std::array<char, 512> h{};
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (!read_whole(in, h.data(), h.size())) return rt::fail("the archive is cut short");
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) return {};
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    const auto recorded = octal(h.data() + 148, 8);
    if (std::memcmp(h.data() + 257, "ustar", 5) != 0 || !recorded || *recorded != sum)
      return rt::fail("the download is not a tar archive");
    std::string name = field_text(h.data(), 100);
    if (const std::string prefix = field_text(h.data() + 345, 155); !prefix.empty())
      name = prefix + "/" + name;
    const auto size = octal(h.data() + 124, 12);
    const auto mode = octal(h.data() + 100, 8);
    if (!size || !mode) return rt::fail("the archive's entry " + name + " is unreadable");
    std::string plain = name;
    while (plain.starts_with("./")) plain.erase(0, 2);
    const char type = h[156];
    if (type == '5') {
      while (plain.ends_with('/')) plain.pop_back();
      if (!plain.empty() && plain != ".") return rt::fail("the archive holds a folder " + name);
      continue;
    }
    if (type != '0' && type != '\0')
      return rt::fail("the archive holds " + name + ", which is not a plain file");
    if (plain.empty() || plain == "." || plain == ".." || plain.find('/') != std::string::npos)
      return rt::fail("the archive names " + name + ", outside the folder it unpacks into");
    const int out = ::openat(dir, plain.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             (*mode & 0111) ? 0755 : 0644);
    if (out < 0) return rt::fail("could not unpack " + plain + ": " + errno_text(errno));
    std::uint64_t left = *size;
    bool ok = true;
    while (ok && left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      ok = read_whole(in, buf.data(), n) && write_whole(out, buf.data(), n);
      left -= n;
    }
    ::close(out);
    if (!ok) return rt::fail("could not unpack " + plain);
    if (const std::size_t pad = (512 - *size % 512) % 512; pad > 0 && !read_whole(in, buf.data(), pad))
      return rt::fail("the archive is cut short");
  }
}

rt::Result<void> ask_the_guard(const std::string& latest, const fs::path& target, const Deps& deps) {
  const fs::path request = update_dir(*deps.home) / kGuardRequest;
  vantrel_daemon_shared::durable_file::ReplaceOptions o;
  o.exclusive = true;
  o.mode = 0644;
  if (auto r = vantrel_daemon_shared::durable_file::replace_file(
          request, update_dir(*deps.home) / ".request.staged", latest, o);
      !r)
    return rt::fail("could not ask for the update: " + r.error().message);
  const auto deadline = std::chrono::steady_clock::now() + deps.guard_deadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::error_code ec;
      fs::remove(request, ec);
      return rt::fail("the protection service did not install the update");
    }
    std::this_thread::sleep_for(deps.guard_poll);
    if (folder_version(target) == latest) return {};
  }
}

std::string user_agent(const Deps& d) {
  return "vantrel/" + d.version;
}

}  // namespace

fs::path update_dir(const fs::path& home) {
  return home / ".local/share/vantrel/update";
}

bool packaged(const fs::path& executable) {
  const auto first = executable.begin() == executable.end() ? fs::path() : *std::next(executable.begin());
  return executable.is_absolute() && first == "usr";
}

rt::Result<fs::path> download_verified(const std::string& url, const std::string& sha256, const Deps& deps) {
  if (!deps.key) return rt::fail("this build is not signed, so it does not update itself");
  if (!deps.home) return rt::fail("no home directory");
  if (!url.starts_with("https://")) return rt::fail("only https addresses are fetched: " + url);
  if (sodium_init() < 0) std::abort();
  const fs::path dir = update_dir(*deps.home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return rt::fail("could not make " + dir.string() + ": " + ec.message());

  hf::Request sig_request{url + ".sig", user_agent(deps)};
  sig_request.ca_file = deps.ca_file;
  auto sig = hf::get(sig_request, 4096);
  if (!sig) return rt::fail("the download's signature could not be fetched: " + sig.error().message);
  if (sig->status < 200 || sig->status > 299 || sig->body.size() != crypto_sign_BYTES)
    return rt::fail("the download carries no signature");

  const fs::path incoming = dir / (".incoming-" + std::to_string(::getpid()));
  ::unlink(incoming.c_str());
  const int fd = ::open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return rt::fail("could not create " + incoming.string());
  auto discard = [&](std::string why) -> rt::Result<fs::path> {
    ::close(fd);
    ::unlink(incoming.c_str());
    return rt::fail(std::move(why));
  };
  crypto_sign_ed25519ph_state ph;
  crypto_sign_ed25519ph_init(&ph);
  hf::Request request{url, user_agent(deps)};
  request.ca_file = deps.ca_file;
  request.total_timeout = std::chrono::seconds(900);
  auto got = hf::download(request, fd, [&](std::span<const std::uint8_t> chunk) {
    crypto_sign_ed25519ph_update(&ph, chunk.data(), chunk.size());
  });
  if (!got) return discard("the download failed: " + got.error().message);
  if (got->sha256 != sha256) return discard("the download's SHA-256 is not the one offered");
  if (crypto_sign_ed25519ph_final_verify(&ph, reinterpret_cast<const unsigned char*>(sig->body.data()),
                                         deps.key->data()) != 0)
    return discard("the download's signature does not hold");
  if (::fsync(fd) != 0) return discard("the download could not be flushed");
  ::close(fd);
  const fs::path staged = dir / kStagedArchive;
  if (::rename(incoming.c_str(), staged.c_str()) != 0) {
    ::unlink(incoming.c_str());
    return rt::fail("could not put the download in place");
  }
  return staged;
}

std::string folder_version(const fs::path& folder) {
  std::ifstream in(folder / kVersionFile);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

rt::Result<void> unpack(const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  if (ec) return rt::fail("could not clear " + dest.string() + ": " + ec.message());
  if (::mkdir(dest.c_str(), 0700) != 0)
    return rt::fail("could not make " + dest.string() + ": " + errno_text(errno));
  const int in = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int dir = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  rt::Result<void> r = in < 0    ? rt::fail("could not open the download: " + errno_text(errno))
                       : dir < 0 ? rt::fail("could not open " + dest.string() + ": " + errno_text(errno))
                                 : unpack_into(in, dir);
  if (r && ::fchmod(dir, 0755) != 0) r = rt::fail("could not open up " + dest.string());
  if (in >= 0) ::close(in);
  if (dir >= 0) ::close(dir);
  if (!r) fs::remove_all(dest, ec);
  return r;
}

void repair_interrupted_swaps(const fs::path& target) {
  std::error_code ec;
  constexpr std::string_view kPrefix = ".vantrel-update-";
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string digits = name.substr(kPrefix.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || !(::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    VLOG_INFO(kTarget, "removed what an interrupted update left beside the app",
              {"path", it->path().string()});
  }
}

rt::Result<void> swap_in(const fs::path& staged, const fs::path& target) {
  if (!target.has_parent_path() || target.parent_path() == target) return rt::fail("the app has no folder");
  repair_interrupted_swaps(target);
  const fs::path incoming = target.parent_path() / (".vantrel-update-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(incoming, ec);
  fs::copy(staged, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code rm;
    fs::remove_all(incoming, rm);
    return rt::fail("could not copy the update beside the app: " + ec.message());
  }
  if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    fs::remove_all(incoming, ec);
    return rt::fail("could not swap the update in: " + errno_text(e));
  }
  // The incoming name now holds the previous version.
  fs::remove_all(incoming, ec);
  return {};
}

rt::Result<void> install(const fs::path& archive, const std::string& latest, const std::string& current,
                         const Deps& deps) {
  std::error_code ec;
  // The archive goes whatever happens: once unpacked it is not needed, and a failure keeps nothing.
  struct RemoveArchive {
    const fs::path& p;
    ~RemoveArchive() {
      std::error_code e;
      fs::remove(p, e);
    }
  } remove_archive{archive};
  if (!deps.key) return rt::fail("this build is not signed, so it does not update itself");
  if (!deps.home) return rt::fail("no home directory");
  const fs::path target = deps.app_folder();
  namespace ci = vantrel_platform::code_identity;
  // The running folder must itself be a signed release: a build tree is never swapped away.
  if (!ci::verify_folder(target, *deps.key, {std::string(kAppExecutable)}))
    return rt::fail("this build is not signed, so it does not update itself");
  const fs::path staged = update_dir(*deps.home) / kStagedApp;
  if (auto unpacked = unpack(archive, staged); !unpacked) return unpacked;
  auto put = [&]() -> rt::Result<void> {
    if (auto v = ci::verify_folder(staged, *deps.key, {std::string(kAppExecutable)}); !v)
      return rt::fail("the downloaded app is not signed by this build's key: " + v.error().message);
    const std::string version = folder_version(staged);
    if (!uc::staged_build_is_the_one_offered(version, latest, current))
      return rt::fail("the archive holds " + version + ", not the " + latest + " the feed offered");
    struct stat st {};
    const bool root_owned = ::stat(target.c_str(), &st) == 0 && st.st_uid == 0;
    if (!root_owned) {
      if (::access(target.parent_path().c_str(), W_OK) != 0)
        return rt::fail(target.string() + " cannot be replaced by this user");
      return swap_in(staged, target);
    }
    if (!fs::exists(deps.guard_marker, ec))
      return rt::fail(target.string() + " cannot be replaced by this user");
    return ask_the_guard(latest, target, deps);
  };
  auto r = put();
  fs::remove_all(staged, ec);
  return r;
}

fs::path where_this_app_runs_from() {
  static const fs::path at_start = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
  }();
  return at_start;
}

rt::Result<void> restart_into_the_installed_version(const fs::path& executable,
                                                    const std::function<void()>& exit) {
  if (executable.empty()) return rt::fail("could not start the new version: the app's location is unknown");
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // $0 is the executable, quoted, so a path with blanks passes whole.
  std::string script = "sleep 1; exec \"$0\"", sh = "sh", exe = executable.string();
  char* argv[] = {sh.data(), const_cast<char*>("-c"), script.data(), exe.data(), nullptr};
  pid_t pid = 0;
  const int e = ::posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return rt::fail("could not start the new version: " + errno_text(e));
  exit();
  return {};
}

uc::UpdateInfo check_and_install(const Deps& deps) {
  // What an interrupted exchange left beside the app (a copy, or the previous version) goes first;
  // this process's own exchange is never among it.
  if (!packaged(deps.running_executable) && !deps.running_executable.empty())
    repair_interrupted_swaps(deps.app_folder());
  auto env = [&](const char* name) { return deps.getenv ? deps.getenv(name) : std::nullopt; };
  const auto disabled = env("VANTREL_DISABLE_UPDATE_CHECK");
  const auto releases = env("VANTREL_RELEASES_API");
  auto p = uc::plan(deps.version, "linux", deps.package_family, disabled && *disabled == "1",
                    releases ? std::optional<std::string_view>(*releases) : std::nullopt);
  if (!p.feed) return p.info;
  if (!p.feed->starts_with("https://")) {
    p.info.error = "request failed: only https addresses are fetched: " + *p.feed;
    return p.info;
  }
  hf::Request request{*p.feed, user_agent(deps)};
  request.headers = {"Accept: application/json"};
  request.ca_file = deps.ca_file;
  auto answer = hf::get(request);
  if (!answer) {
    p.info.error = "request failed: " + answer.error().message;
    return p.info;
  }
  auto info = uc::apply_response(std::move(p.info), "linux", answer->status, answer->body);
  if (!info.update_available || !info.latest_version || !info.download_url || !info.download_sha256)
    return info;
  if (packaged(deps.running_executable)) return info;  // the package manager's hints are the answer
  std::lock_guard lock(installing);
  const std::string latest = *info.latest_version;
  if (installed == latest) {
    info.installed_version = latest;
    return info;
  }
  auto staged = download_verified(*info.download_url, *info.download_sha256, deps);
  auto put = staged ? install(*staged, latest, info.current_version, deps)
                    : rt::Result<void>(std::unexpected(staged.error()));
  if (!put) {
    VLOG_WARN(kTarget, "could not install Vantrel " + latest + " by itself: " + put.error().message);
    return info;
  }
  VLOG_INFO(kTarget, "installed Vantrel " + latest + "; it takes over at the next start");
  installed = latest;
  info.installed_version = latest;
  return info;
}

Deps Deps::of_this_system() {
  Deps d;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') d.home = fs::path(h);
  d.running_executable = where_this_app_runs_from();
  d.version = std::string(uc::built_version());
  d.key = vantrel_platform::code_identity::release_key();
  d.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::ifstream os("/etc/os-release");
  for (std::string line; std::getline(os, line);)
    if (line.starts_with("ID_LIKE=") || line.starts_with("ID="))
      for (const char* rpm : {"rhel", "fedora", "suse", "centos"})
        if (line.find(rpm) != std::string::npos) d.package_family = "rpm";
  return d;
}

fs::path install_folder(const fs::path& home) {
  return home / ".local/opt/vantrel";
}

OpenedFromTheInstaller opened_from_the_installer(const std::string& running_version,
                                                 const std::optional<std::string>& installed_version,
                                                 bool installed_owned_by_root, bool folder_writable) {
  if (!installed_version)
    return folder_writable ? OpenedFromTheInstaller::CopyIn : OpenedFromTheInstaller::Stay;
  // Dotted numbers, a missing part counting as 0; an unreadable version is older than any.
  const auto parts = [](const std::string& v) {
    std::vector<unsigned long long> out;
    std::size_t at = 0;
    while (at <= v.size() && !v.empty()) {
      const auto dot = v.find('.', at);
      const std::string piece = v.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 18)
        return std::vector<unsigned long long>{};
      out.push_back(std::stoull(piece));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return out;
  };
  auto a = parts(running_version), b = parts(*installed_version);
  const std::size_t n = std::max(a.size(), b.size());
  a.resize(n), b.resize(n);
  const bool newer = !parts(running_version).empty() && a > b;
  if (newer && !installed_owned_by_root && folder_writable) return OpenedFromTheInstaller::ReplaceInstalled;
  return OpenedFromTheInstaller::OpenInstalled;
}

ReadOnlyStart ReadOnlyStart::of_this_process() {
  ReadOnlyStart s;
  s.running_executable = where_this_app_runs_from();
  s.home = vantrel_platform::paths::process_paths().home_dir();
  s.read_only = [](const fs::path& p) -> std::optional<bool> {
    struct statfs st {};
    if (::statfs(p.c_str(), &st) != 0) return std::nullopt;
    return (st.f_flags & ST_RDONLY) != 0;
  };
  s.owned_by_root = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == 0;
  };
  s.keys = vantrel_platform::code_identity::known_keys();
  s.relaunch = [](const fs::path& exe) {
    return restart_into_the_installed_version(exe, [] { std::exit(0); });
  };
  return s;
}

std::optional<std::string> run_from_the_install_folder_when_started_read_only(const ReadOnlyStart& start) {
  namespace ci = vantrel_platform::code_identity;
  const fs::path here = start.running_executable.parent_path();
  if (here.empty() || !start.home || !start.read_only) return std::nullopt;
  const auto read_only = start.read_only(here);
  if (!read_only || !*read_only) return std::nullopt;
  const fs::path target = install_folder(*start.home);
  const auto keep_running = [&](const std::string& why) {
    std::string line = "Vantrel keeps running from " + here.string() + ": " + why + "\n";
    std::fputs(line.c_str(), stderr);
    return std::optional<std::string>(line);
  };
  const auto signed_by_a_known_key = [&](const fs::path& folder) -> rt::Result<void> {
    if (start.keys.empty()) return {};
    std::string why = "it carries no manifest";
    for (const auto& k : start.keys) {
      auto r = ci::verify_folder(folder, k, {std::string(kAppExecutable)});
      if (r) return {};
      why = r.error().message;
    }
    return rt::fail("the app is not signed by a key this computer knows: " + why);
  };
  std::error_code ec;
  const bool exists = fs::is_directory(fs::symlink_status(target, ec));
  const bool root_owned = exists && start.owned_by_root && start.owned_by_root(target);
  const fs::path parent = target.parent_path();
  // Whether the install folder could be made: its nearest folder that exists is writable. Nothing is
  // made until a copy goes in, so a start that stays leaves the home as it was.
  fs::path nearest = parent;
  while (!fs::exists(fs::symlink_status(nearest, ec)) && nearest.has_relative_path())
    nearest = nearest.parent_path();
  const bool writable = ::access(nearest.c_str(), W_OK) == 0;
  const auto answer = opened_from_the_installer(folder_version(here),
                                                exists ? std::optional(folder_version(target)) : std::nullopt,
                                                root_owned, writable);
  if (answer == OpenedFromTheInstaller::Stay) return std::nullopt;
  if (answer == OpenedFromTheInstaller::OpenInstalled) {
    if (auto r = signed_by_a_known_key(target); !r) return keep_running(r.error().message);
  } else {
    if (auto r = signed_by_a_known_key(here); !r) return keep_running(r.error().message);
    if (answer == OpenedFromTheInstaller::ReplaceInstalled) {
      if (auto r = swap_in(here, target); !r) return keep_running(r.error().message);
    } else {
      if (fs::create_directories(parent, ec); ec)
        return keep_running("could not make " + parent.string() + ": " + ec.message());
      const fs::path incoming = parent / (".vantrel-update-" + std::to_string(::getpid()));
      fs::remove_all(incoming, ec);
      fs::copy(here, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) {
        std::error_code rm;
        fs::remove_all(incoming, rm);
        return keep_running("could not copy Vantrel into " + parent.string() + ": " + ec.message());
      }
      if (::rename(incoming.c_str(), target.c_str()) != 0) {
        const int e = errno;
        fs::remove_all(incoming, ec);
        return keep_running("could not put Vantrel into " + parent.string() + ": " + errno_text(e));
      }
    }
  }
  if (!start.relaunch) return std::nullopt;
  if (auto r = start.relaunch(target / kAppExecutable); !r) return keep_running(r.error().message);
  return std::nullopt;
}

}  // namespace vantrel_ui_commands::app_update
