#include "ui/commands/installer/linux_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/code_identity/manifest.h"
#include "platform/service_manager/unit_files.h"
#include "platform/tool.h"
#include "shared/daemon_shared/app_removal.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/teardown_refusal.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/installer/helper_refresh.h"

namespace vantrel_ui_commands::daemon_installer {
namespace {

namespace rt = vantrel_runtime;
namespace teardown_refusal = vantrel_daemon_shared::teardown_refusal;
namespace sm = vantrel_platform::service_manager;
namespace durable = vantrel_daemon_shared::durable_file;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  const auto b = s.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b);
}

rt::Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return rt::fail("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return rt::fail("cannot read " + p.string());
  return ss.str();
}

rt::Result<void> make_dir(const fs::path& p, std::string_view what) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return rt::fail(std::string(what) + ": " + ec.message());
  return {};
}

// The browsers' manifests of the native-messaging host, up to `depth` levels below `dir`, without
// following links.
void remove_native_messaging_manifests(const fs::path& dir, int depth) {
  std::error_code ec;
  if (depth < 0 || !fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const std::string folder = dir.filename().string();
    if (fs::is_regular_file(st) && it->path().filename() == "com.vantrel.bridge.json" &&
        (folder == "NativeMessagingHosts" || folder == "native-messaging-hosts")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    } else if (fs::is_directory(st)) {
      remove_native_messaging_manifests(it->path(), depth - 1);
    }
  }
}

// Ends this user's processes whose program lies in one of `dirs` (SIGTERM).
void end_processes_from(const std::vector<fs::path>& dirs, const fs::path& proc) {
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::error_code rl;
    const fs::path exe = fs::read_symlink(it->path() / "exe", rl);
    if (rl) continue;
    for (const auto& d : dirs) {
      const auto rel = exe.lexically_relative(d);
      if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) {
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid()) ::kill(pid, SIGTERM);
        break;
      }
    }
  }
}

// The shell that erases the product's data 7 s from now, detached; a failure to start is ignored.
void erase_in_seven_seconds(const std::vector<fs::path>& paths) {
  std::vector<std::string> args{"sh", "-c", "sleep 7; exec /bin/rm -rf -- \"$@\"", "vantrel-forget"};
  for (const auto& p : paths) args.push_back(p.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  (void)::posix_spawn(&pid, "/bin/sh", &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
}

// Moves `path` into the home's Trash (the desktop's own: files/ and an info record in info/); a
// name already there becomes "{stem} {seconds}{extension}".
bool move_to_trash(const fs::path& path, const fs::path& home) {
  const fs::path trash = home / ".local/share/Trash";
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  if (!path.has_filename()) return false;
  std::string name = path.filename().string();
  if (fs::exists(fs::symlink_status(trash / "files" / name, ec)) ||
      fs::exists(fs::symlink_status(trash / "info" / (name + ".trashinfo"), ec))) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string stem = path.stem().string();
    if (stem.empty() || !vantrel_runtime::is_valid_utf8(stem)) stem = "Vantrel";
    name = stem + " " + std::to_string(seconds < 0 ? 0 : seconds) + path.extension().string();
  }
  std::string encoded;
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      static constexpr char k[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += k[c >> 4];
      encoded += k[c & 15];
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  durable::ReplaceOptions o;
  o.exclusive = true;
  o.mode = 0600;
  const fs::path info = trash / "info" / (name + ".trashinfo");
  if (!durable::replace_file(info, trash / "info" / ("." + name + ".staged"),
                             "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + when + "\n", o))
    return false;
  if (::rename(path.c_str(), (trash / "files" / name).c_str()) != 0) {
    fs::remove(info, ec);
    return false;
  }
  return true;
}

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(InstallerDeps deps) : d_(std::move(deps)) {}

  fs::path sys(std::string_view rel) const { return d_.root / rel; }
  // The root install script of the installation the window belongs to: beside a folder installed
  // below a prefix (PREFIX/lib/vantrel carries, PREFIX/libexec/vantrel holds the script), else the
  // system's own.
  fs::path admin_tool() const {
    if (auto dir = d_.carried_dir ? d_.carried_dir() : std::nullopt) {
      const fs::path beside = dir->parent_path().parent_path() / "libexec/vantrel/vantrel-guarded";
      if (dir->filename() == "vantrel" && dir->parent_path().filename() == "lib" && is_file(beside))
        return beside;
    }
    return sys(kGuardedTool);
  }
  // A copy `make install` put in place: its record in /etc/vantrel and its removal beside the
  // administrator tool. Root's parts (the helper, the prefix's files) are there without the guarded
  // tier, and only the administrator tool removes them.
  bool installed_by_make_install() const {
    auto dir = d_.carried_dir ? d_.carried_dir() : std::nullopt;
    return dir && is_system_installation(*dir, d_.root);
  }
  // The daemon's user unit a system installation put in place for the carried folder, when it runs
  // the carried daemon: PREFIX/lib/systemd/user for /usr and /usr/local, else etc/systemd/user. With
  // one, the standard tier is that unit (root's files, which the user cannot overwrite): nothing is
  // copied into the home, and a unit of the home's own, which would shadow it, goes.
  std::optional<fs::path> installed_user_unit() const {
    if (!installed_by_make_install()) return std::nullopt;
    const fs::path dir = *d_.carried_dir();
    const fs::path daemon = dir / kDaemonExecutable;
    if (!is_file(daemon)) return std::nullopt;
    for (const fs::path& unit : {dir.parent_path() / "systemd/user" / sm::kDaemonUnit, system_user_unit()}) {
      auto text = read_all(unit);
      if (text && ("\n" + *text).find("\nExecStart=" + daemon.string() + "\n") != std::string::npos)
        return unit;
    }
    return std::nullopt;
  }
  // Removes the home's own unit and copy of the daemon; whether there was one.
  bool remove_home_daemon_files() {
    auto home = d_.home();
    if (!home) return false;
    const auto loc = UserLocations::of_home(*home);
    bool removed = false;
    std::error_code ec;
    for (const auto& p : {loc.daemon_unit, fs::path(loc.daemon_unit.string() + ".vantrel-disabled"),
                          loc.daemon, loc.staged, loc.bin_dir / "vantrel.version"})
      removed = fs::remove(p, ec) || removed;
    fs::remove(loc.bin_dir, ec);  // only when nothing else is left in it
    return removed;
  }
  // The system installation's unit as this user's standard tier: the home's own files go, and the
  // unit is enabled and (re)started when `restart` says so or when it does not run.
  rt::Result<void> use_installed_user_unit(bool restart) {
    if (remove_home_daemon_files()) restart = true;
    if (!restart && active(*d_.user_units, sm::kDaemonUnit)) return {};
    return bootstrap_user_agent();
  }
  fs::path guarded_daemon() const { return sys(kGuardedDir) / kDaemonExecutable; }
  fs::path guarded_privileged() const { return sys(kGuardedDir) / kPrivilegedExecutable; }
  fs::path guard_unit() const { return sys(kSystemUnitDir) / kGuardUnit; }
  fs::path privileged_unit() const { return sys(kSystemUnitDir) / kPrivilegedUnit; }
  fs::path system_user_unit() const { return sys(kSystemUserUnitDir) / sm::kDaemonUnit; }

  static bool active(sm::ServiceManager& m, std::string_view unit, std::string* fragment = nullptr) {
    auto s = m.show(std::string(unit));
    if (!s) return false;
    if (fragment) *fragment = s->fragment_path;
    return s->loaded && s->active;
  }

  rt::Result<daemon_outcomes::DaemonStatus> daemon_status() override {
    daemon_outcomes::DaemonStatus s;
    const bool guarded = guarded_tier_installed();
    bool guard_active = active(*d_.system_units, kGuardUnit);
    std::string fragment;
    const bool daemon_active = active(*d_.user_units, sm::kDaemonUnit, &fragment);
    s.launch_daemon_loaded = guard_active && daemon_active && fragment == system_user_unit().string();
    auto home = d_.home();
    std::optional<UserLocations> loc;
    if (home) loc = UserLocations::of_home(*home);
    const auto installed_unit = guarded ? std::nullopt : installed_user_unit();
    s.launch_agent_installed = installed_unit || (loc && is_file(loc->daemon_unit));
    s.loaded = s.launch_agent_loaded = daemon_active;
    s.installed = s.launch_agent_installed || guarded;
    s.launch_daemon_installed = guarded;
    s.persistence_mode = guarded ? "launchDaemon" : s.launch_agent_installed ? "launchAgent" : "none";
    if (guarded) {
      s.daemon_path = guarded_daemon().string();
      s.plist_path = system_user_unit().string();
    } else if (installed_unit) {
      s.daemon_path = (*d_.carried_dir() / kDaemonExecutable).string();
      s.plist_path = installed_unit->string();
    } else {
      if (loc && is_file(loc->daemon)) s.daemon_path = loc->daemon.string();
      s.plist_path = loc ? loc->daemon_unit.string() : system_user_unit().string();
    }
    const bool r = is_file(guarded_privileged());
    const bool u = is_file(privileged_unit());
    const bool n = active(*d_.system_units, kPrivilegedUnit);
    s.privileged_installed = r && u;
    s.privileged_loaded = n;
    s.dns_enforcement_available = r && u && n;
    if (r) s.privileged_path = guarded_privileged().string();
    s.privileged_plist_path = privileged_unit().string();
    s.log_path = loc ? loc->log_dir.string() : std::string("/var/log/vantrel");
    // The guard refreshes the root copy from a signed newer one by itself; nothing waits on the user.
    s.protection_update_waiting = false;
    return s;
  }

  bool guarded_tier_installed() override { return is_file(guard_unit()) && is_file(guarded_daemon()); }
  bool privileged_helper_present() override {
    return is_file(privileged_unit()) || is_file(guarded_privileged());
  }

  rt::Result<fs::path> carried(std::string_view name) {
    if (auto dir = d_.carried_dir ? d_.carried_dir() : std::nullopt) {
      if (is_file(*dir / name)) return *dir / name;
    }
    return rt::fail(
        missing_helper_text(name == kDaemonExecutable ? "com.vantrel.daemon" : "com.vantrel.privileged"));
  }

  rt::Result<void> install_launch_agent_files() override {
    std::lock_guard lock(mu_);
    if (installed_user_unit()) return use_installed_user_unit(true);
    auto source = carried(kDaemonExecutable);
    if (!source) return std::unexpected(std::move(source.error()));
    auto home = d_.home();
    if (!home) return rt::fail("could not resolve home directory");
    const auto loc = UserLocations::of_home(*home);
    for (const auto& p : {loc.daemon, loc.log_dir})
      if (!sm::usable_in_unit(p))
        return rt::fail("the path " + p.string() + " cannot be named in a systemd unit");
    if (auto r = make_dir(loc.bin_dir, "create the daemon's program folder"); !r) return r;
    if (auto r = make_dir(loc.log_dir, "create user log dir"); !r) return r;
    if (auto r = make_dir(loc.unit_dir, "create the systemd user unit dir"); !r) return r;
    std::error_code ec;
    fs::remove_all(loc.staged, ec);
    if (ec) return rt::fail("remove a leftover staged copy of the daemon: " + ec.message());
    auto bytes = read_all(*source);
    if (!bytes || bytes->empty()) {
      fs::remove(loc.staged, ec);
      return rt::fail("the daemon's program at " + source->string() +
                      " could not be read or is empty; the running one was left alone");
    }
    durable::ReplaceOptions exe;
    exe.mode = 0755;
    exe.exclusive = true;
    // Staged beside the target, flushed, then renamed over it: the running copy is never half-written.
    if (auto r = durable::replace_file(loc.daemon, loc.staged, *bytes, exe); !r)
      return rt::fail("put the new daemon program in place: " + r.error().message);
    if (!is_file(loc.daemon)) return rt::fail("the copied daemon program is not at " + loc.daemon.string());
    // The carried version beside the copy, which a later start compares with its own.
    const fs::path version = loc.bin_dir / "vantrel.version";
    if (auto carried_version = read_all(source->parent_path() / "vantrel.version")) {
      durable::ReplaceOptions v;
      v.mode = 0644;
      if (auto r =
              durable::replace_file(version, loc.bin_dir / ".vantrel.version.staged", *carried_version, v);
          !r)
        return rt::fail("put the new daemon program's version beside it: " + r.error().message);
    } else {
      fs::remove(version, ec);
    }
    durable::ReplaceOptions unit;
    unit.mode = 0644;
    unit.exclusive = true;
    if (auto r = durable::replace_file(loc.daemon_unit, loc.unit_dir / ".vantrel-daemon.service.staged",
                                       sm::daemon_unit_text(loc.daemon, loc.log_dir), unit);
        !r)
      return rt::fail("write the daemon's systemd user unit: " + r.error().message);
    return bootstrap_user_agent();
  }

  rt::Result<bool> refresh_stale_standard_copy() override {
    namespace ci = vantrel_platform::code_identity;
    namespace hr = vantrel_ui_commands::helper_refresh;
    // The guard keeps root's copy fresh itself, and the system installation's daemon is its own.
    if (guarded_tier_installed() || installed_user_unit()) return false;
    auto home = d_.home();
    if (!home) return rt::fail("could not resolve home directory");
    const auto loc = UserLocations::of_home(*home);
    // Nothing is installed behind the user's back.
    if (!is_file(loc.daemon_unit)) return false;
    auto source = carried(kDaemonExecutable);
    if (!source) return std::unexpected(std::move(source.error()));
    const fs::path dir = source->parent_path();
    const auto version_of = [](const fs::path& file) -> std::optional<hr::HelperVersion> {
      auto text = read_all(file);
      if (!text) return std::nullopt;
      return hr::HelperVersion::parse(trimmed(text->substr(0, text->find('\n'))), "0");
    };
    // 0: signed with a key this computer knows; 1: no key to check with; 2: refused.
    const std::vector<ci::PublicKey> keys =
        d_.signing_key ? std::vector<ci::PublicKey>{*d_.signing_key} : ci::known_keys();
    int signature = keys.empty() ? 1 : 2;
    for (const auto& k : keys)
      if (ci::verify_folder(dir, k, {std::string(kDaemonExecutable)})) signature = 0;
    if (hr::refresh_decision(false, version_of(loc.bin_dir / "vantrel.version"),
                             version_of(dir / "vantrel.version"), signature) != hr::RefreshDecision::Refresh)
      return false;
    if (auto r = install_launch_agent_files(); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  rt::Result<bool> install_standard_tier_on_first_start() override {
    namespace ci = vantrel_platform::code_identity;
    if (guarded_tier_installed()) return false;
    auto home = d_.home();
    if (!home) return rt::fail("could not resolve home directory");
    if (installed_user_unit()) {
      std::lock_guard lock(mu_);
      const bool shadowed = is_file(UserLocations::of_home(*home).daemon_unit);
      const bool running = active(*d_.user_units, sm::kDaemonUnit);
      if (!shadowed && running) return false;
      if (auto r = use_installed_user_unit(shadowed); !r) return std::unexpected(std::move(r.error()));
      return true;
    }
    if (is_file(UserLocations::of_home(*home).daemon_unit)) return false;
    auto source = carried(kDaemonExecutable);
    if (!source) return false;
    // A build tree or an unsigned copy installs nothing by itself.
    const std::vector<ci::PublicKey> keys =
        d_.signing_key ? std::vector<ci::PublicKey>{*d_.signing_key} : ci::known_keys();
    bool installed_copy = false;
    for (const auto& k : keys)
      if (ci::verify_folder(source->parent_path(), k, {std::string(kDaemonExecutable)}))
        installed_copy = true;
    if (!installed_copy) return false;
    if (auto r = install_launch_agent_files(); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  rt::Result<void> bootstrap_user_agent() {
    if (auto r = d_.user_units->daemon_reload(); !r)
      return rt::fail("systemctl --user daemon-reload: " + r.error().message);
    if (auto r = d_.user_units->enable_and_restart(std::string(sm::kDaemonUnit)); !r)
      return rt::fail("systemctl --user enable " + std::string(sm::kDaemonUnit) +
                      " failed: " + r.error().message);
    return {};
  }

  // The guarded installs run the root script on the carried folder, whose signed manifest must
  // check out here first (the script checks its own root-owned copy again).
  rt::Result<daemon_outcomes::DaemonStatus> guarded_install(std::string_view mode) {
    const bool daemon = mode != "install-dns", helper = mode != "install";
    fs::path dir;
    for (auto name : {kDaemonExecutable, kPrivilegedExecutable}) {
      if ((name == kDaemonExecutable && !daemon) || (name == kPrivilegedExecutable && !helper)) continue;
      auto c = carried(name);
      if (!c) return std::unexpected(std::move(c.error()));
      dir = c->parent_path();
    }
    // The release key, or this computer's own install key for a copy `make install` put in place.
    namespace ci = vantrel_platform::code_identity;
    const std::vector<ci::PublicKey> keys =
        d_.signing_key ? std::vector<ci::PublicKey>{*d_.signing_key} : ci::known_keys();
    std::optional<ci::PublicKey> key;
    for (const auto& k : keys)
      if (ci::verify_folder(dir, k)) {
        key = k;
        break;
      }
    if (!key) return rt::fail(std::string(kUnsignedText));
    const std::string team = ci::key_id(*key);
    std::vector<std::string> args{std::string(mode), dir.string()};
    if (mode == "install-all") args.push_back(dir.string());
    args.push_back(uid());
    if (daemon) {
      auto home = d_.home();
      if (!home) return rt::fail("could not resolve home directory");
      const auto loc = UserLocations::of_home(*home);
      if (auto r = make_dir(loc.log_dir, "create user log dir"); !r)
        return std::unexpected(std::move(r.error()));
      auto data = d_.data_dir ? d_.data_dir() : std::nullopt;
      args.push_back(loc.log_dir.string());
      args.push_back((data ? *data : *home / ".local/share/vantrel").string());
    }
    args.push_back(team);
    auto ran = run_guarded_script_as_admin(args, "");
    // The script puts the guarded daemon in place before the helper, so a failed helper can still
    // leave a guarded daemon, which replaces the user's own copy.
    if (daemon && guarded_tier_installed()) remove_standard_tier_files();
    if (!ran) return std::unexpected(std::move(ran.error()));
    return daemon_status();
  }
  rt::Result<daemon_outcomes::DaemonStatus> install_system_daemon() override {
    return guarded_install("install");
  }
  rt::Result<daemon_outcomes::DaemonStatus> install_privileged_helper() override {
    return guarded_install("install-dns");
  }
  rt::Result<daemon_outcomes::DaemonStatus> install_system_daemon_and_privileged() override {
    return guarded_install("install-all");
  }

  // The user's own copy and unit go once root's copy has the same unit name; a unit the root script
  // moved aside goes with them.
  void remove_standard_tier_files() {
    std::lock_guard lock(mu_);
    auto home = d_.home();
    if (!home) return;
    const auto loc = UserLocations::of_home(*home);
    std::error_code ec;
    for (const auto& p :
         {loc.daemon_unit, fs::path(loc.daemon_unit.string() + ".vantrel-disabled"), loc.daemon, loc.staged})
      fs::remove(p, ec);
    (void)d_.user_units->daemon_reload();
  }

  std::string uid() const { return std::to_string(::getuid()); }

  rt::Result<void> uninstall_daemon() override {
    bool present = false, helper = false;
    if (is_file(privileged_unit())) {
      present = helper = true;
    } else {
      const bool h = is_file(guarded_privileged());
      if (is_file(guard_unit())) {
        present = is_file(guarded_daemon()) || h;
        helper = h;
      } else {
        present = helper = h;
      }
    }
    // The lock is checked as the user before the administrator password is asked for, so a locked
    // profile is named at once and no password is typed for a removal that will be refused.
    if (auto refusal = d_.refuse_teardown("remove the Vantrel daemon")) return rt::fail(*refusal);
    if (present) {
      if (auto r = run_guarded_script_as_admin({"uninstall-all", uid()}, ""); !r) return r;
      if (helper) restore_the_resolvers_the_user_had_before_the_proxy();
      remove_location_agent();
      return {};
    }
    remove_location_agent();
    return {};
  }

  // Back from the guarded tier to the standard one: refused while a profile is locked (checked as
  // the user before the password), then root's copy goes and the standard tier takes over.
  rt::Result<void> uninstall_system_daemon() override {
    if (guarded_tier_installed()) {
      if (auto refusal = d_.refuse_teardown("remove the guarded protection")) return rt::fail(*refusal);
      if (auto r = run_guarded_script_as_admin({"uninstall", uid()}, ""); !r) return r;
    }
    return install_launch_agent_files();
  }

  rt::Result<void> uninstall_launch_agent() override {
    if (auto refusal = d_.refuse_teardown("remove the Vantrel daemon")) return rt::fail(*refusal);
    std::lock_guard lock(mu_);
    auto home = d_.home();
    if (!home) return rt::fail("could not resolve home directory");
    const auto loc = UserLocations::of_home(*home);
    if (is_file(loc.daemon_unit)) {
      (void)d_.user_units->disable_and_stop(std::string(sm::kDaemonUnit));
      if (auto r = durable::remove(loc.daemon_unit); !r)
        return rt::fail("remove the daemon's systemd user unit: " + r.error().message);
      (void)d_.user_units->daemon_reload();
    }
    std::error_code ec;
    fs::remove(loc.daemon, ec);
    fs::remove(loc.staged, ec);
    fs::remove(loc.bin_dir / "vantrel.version", ec);
    // The system installation's unit stays in place; this user no longer runs it.
    if (installed_user_unit()) (void)d_.user_units->disable_and_stop(std::string(sm::kDaemonUnit));
    remove_location_agent();
    return {};
  }

  // The location agent goes with the daemon; failures are only left behind.
  void remove_location_agent() {
    auto home = d_.home();
    if (!home) return;
    const auto loc = UserLocations::of_home(*home);
    if (!is_file(loc.agent_unit)) return;
    (void)d_.user_units->disable_and_stop(std::string(sm::kLocationAgentUnit));
    (void)durable::remove(loc.agent_unit);
    (void)d_.user_units->daemon_reload();
  }

  rt::Result<void> run_guarded_script_as_admin(const std::vector<std::string>& args,
                                               const std::string&) override {
    // One administrator run at a time from this process; the script takes its own lock for runs
    // from elsewhere.
    std::lock_guard lock(admin_mu_);
    if (d_.run_admin_tool) return d_.run_admin_tool(args);
    const fs::path tool = admin_tool();
    if (!is_file(tool)) return rt::fail("the administrator tool " + tool.string() + " is not installed");
    // The desktop's polkit agent asks for the password; pkexec's own agent would need a terminal.
    std::vector<std::string> argv{"--disable-internal-agent", tool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The password prompt waits on the user: allow it minutes, not seconds.
    auto out = vantrel_platform::run_tool("/usr/bin/pkexec", argv, std::nullopt, std::chrono::minutes(10));
    if (!out) return rt::fail("could not ask for the administrator password: " + out.error().message);
    if (out->success) return {};
    return rt::fail(admin_tool_failure_text(out->exit_code, vantrel_platform::lossy(out->err)));
  }

  void restore_the_resolvers_the_user_had_before_the_proxy() override {
    if (d_.restore_resolvers) d_.restore_resolvers();
  }

  // Everything goes, in an order that keeps the administrator's password (guarded tier) or the lock
  // check (standard tier) in force until the removal itself: root's parts through the script (which
  // also deletes the application folder), then the user's units, copies and manifests, the
  // application to the Trash, and the user's product data a few seconds later.
  rt::Result<void> uninstall_vantrel_from_this_machine() override {
    auto dir = d_.carried_dir ? d_.carried_dir() : std::nullopt;
    if (!dir) return rt::fail("current_exe: the running executable's path is unknown");
    // The application is its folder when that is a signed release folder, else the program itself.
    const fs::path app =
        is_file(*dir / vantrel_platform::code_identity::kManifestName) ? *dir : *dir / "vantrel";
    const bool helper = privileged_helper_present() || installed_by_make_install();
    // The user's own lock check comes first, before any password is asked for; root's removal
    // checks every account's locks again.
    if (auto refusal = d_.refuse_teardown("uninstall Vantrel")) return rt::fail(*refusal);
    if (helper || is_file(guard_unit())) {
      if (!vantrel_runtime::is_valid_utf8(app.string()))
        return rt::fail("Vantrel's location can't be handed to the administrator tool");
      if (auto r = run_guarded_script_as_admin({"uninstall-everything", uid(), app.string()},
                                               "Vantrel needs the administrator password to remove itself "
                                               "and its protection from this computer.");
          !r)
        return r;
      if (helper) restore_the_resolvers_the_user_had_before_the_proxy();
    }
    (void)d_.user_units->disable_and_stop(std::string(sm::kDaemonUnit));
    remove_standard_tier_files();
    remove_location_agent();
    const auto home = d_.home();
    if (home) {
      const auto loc = UserLocations::of_home(*home);
      const fs::path shared_bin = vantrel_daemon_shared::app_removal::bin_dir(*home);
      end_processes_from({loc.bin_dir, shared_bin}, d_.proc);
      for (const auto& d : {*home / ".config", *home / ".mozilla", *home / ".local/share"})
        remove_native_messaging_manifests(d, 4);
      std::error_code ec;
      fs::remove_all(loc.bin_dir, ec);
      fs::remove_all(shared_bin, ec);
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(app, ec)) && (!home || !move_to_trash(app, *home)))
      return rt::fail(std::string(kFinishByHandText));
    if (home) {
      auto paths = vantrel_daemon_shared::app_removal::what_vantrel_keeps_in(
          *home, d_.moved_bases ? d_.moved_bases() : vantrel_daemon_shared::app_removal::MovedBases{});
      paths.push_back("/tmp/vantrel-" + uid());
      if (d_.erase_later)
        d_.erase_later(paths);
      else
        erase_in_seven_seconds(paths);
    }
    return {};
  }

 private:
  InstallerDeps d_;
  std::mutex mu_;
  std::mutex admin_mu_;
};

}  // namespace

UserLocations UserLocations::of_home(const fs::path& home) {
  UserLocations l;
  l.bin_dir = home / ".local/lib/vantrel";
  l.daemon = l.bin_dir / kDaemonExecutable;
  l.staged = l.bin_dir / (".staged-" + std::string(kDaemonExecutable));
  l.log_dir = home / ".local/state/vantrel/logs";
  l.unit_dir = home / ".config/systemd/user";
  l.daemon_unit = l.unit_dir / sm::kDaemonUnit;
  l.agent_unit = l.unit_dir / sm::kLocationAgentUnit;
  return l;
}

bool is_system_installation(const fs::path& carried_dir, const fs::path& root) {
  if (carried_dir.filename() != "vantrel" || carried_dir.parent_path().filename() != "lib") return false;
  return is_file(carried_dir.parent_path().parent_path() / "libexec/vantrel/vantrel-install-system") &&
         is_file(root / kMakeInstallRecord);
}

std::string admin_tool_failure_text(int exit_code, const std::string& standard_error) {
  constexpr std::string_view kPrefix = "vantrel-guarded: ";
  if (exit_code == 126) return std::string(kPasswordDismissedText);
  if (exit_code == 127 && standard_error.find(kPrefix) == std::string::npos) {
    // pkexec found no agent to show its dialog: no password was asked for, so none was refused.
    if (standard_error.find(kNoAgentAnswer) != std::string::npos) return std::string(kNoPasswordDialogText);
    return std::string(kPasswordRefusedText);
  }
  if (auto at = standard_error.find(kPrefix); at != std::string::npos) {
    std::string rest = standard_error.substr(at + kPrefix.size());
    if (auto next = rest.find(kPrefix); next != std::string::npos) rest.resize(next);
    if (auto nl = rest.find('\n'); nl != std::string::npos) rest.resize(nl);
    return trimmed(rest);
  }
  std::string all = trimmed(standard_error);
  return all.empty() ? std::string("The administrator tool did not run the installer.") : all;
}

void switch_control_dns_off(const asio::any_io_executor& executor,
                            std::function<asio::awaitable<std::expected<void, std::string>>()> request,
                            std::chrono::milliseconds limit) {
  constexpr const char* kTarget = "app_lib::linux_daemon";
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answered = done->get_future();
  try {
    asio::co_spawn(
        executor,
        [done, request = std::move(request)]() -> asio::awaitable<void> {
          auto r = co_await request();
          done->set_value(std::move(r));
        },
        asio::detached);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget,
              std::string("control DNS was not switched off after the helper's removal: ") + e.what());
    return;
  }
  if (answered.wait_for(limit) != std::future_status::ready) {
    VLOG_WARN(kTarget, "the daemon did not answer after the helper's removal");
    return;
  }
  std::expected<void, std::string> r;
  try {
    r = answered.get();
  } catch (const std::future_error&) {
    r = std::unexpected(std::string("the request was dropped"));
  }
  if (!r) VLOG_WARN(kTarget, "control DNS was not switched off after the helper's removal: " + r.error());
}

std::shared_ptr<Installer> linux_installer(InstallerDeps deps) {
  return std::make_shared<LinuxInstaller>(std::move(deps));
}

vantrel_daemon_shared::app_removal::MovedBases moved_bases_of_this_process() {
  const vantrel_platform::paths::LinuxPaths paths;
  return {paths.moved_base("XDG_CONFIG_HOME", ".config"), paths.moved_base("XDG_DATA_HOME", ".local/share"),
          paths.moved_base("XDG_CACHE_HOME", ".cache"), paths.moved_base("XDG_STATE_HOME", ".local/state")};
}

std::shared_ptr<Installer> on_this_system() {
  InstallerDeps d;
  d.moved_bases = moved_bases_of_this_process;
  d.user_units = std::make_shared<sm::Systemctl>(sm::Scope::User);
  d.system_units = std::make_shared<sm::Systemctl>(sm::Scope::System);
  d.home = [] { return vantrel_platform::paths::process_paths().home_dir(); };
  d.carried_dir = []() -> std::optional<fs::path> {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.parent_path();
  };
  d.refuse_teardown = [](std::string_view action) {
    return teardown_refusal::refuse_teardown_if_locked(action);
  };
  d.restore_resolvers = [] {
    if (!tasks::runtime_installed()) return;
    switch_control_dns_off(tasks::runtime().executor,
                           []() -> asio::awaitable<std::expected<void, std::string>> {
                             auto r = co_await grpc_client::set_control_dns(false);
                             if (!r) co_return std::unexpected(std::move(r.error()));
                             co_return std::expected<void, std::string>();
                           });
  };
  d.data_dir = []() -> std::optional<fs::path> {
    auto dirs = vantrel_platform::paths::process_paths().daemon_dirs();
    if (!dirs) return std::nullopt;
    return dirs->data;
  };
  return linux_installer(std::move(d));
}

}  // namespace vantrel_ui_commands::daemon_installer
