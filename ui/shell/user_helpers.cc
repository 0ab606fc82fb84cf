#include "ui/shell/user_helpers.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/code_identity/manifest.h"
#include "platform/service_manager/unit_files.h"
#include "shared/daemon_shared/durable_file.h"

extern char** environ;

namespace vantrel_ui_shell::user_helpers {

namespace rt = vantrel_runtime;
namespace sm = vantrel_platform::service_manager;
namespace durable = vantrel_daemon_shared::durable_file;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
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

// Puts a copy of `from` at `to` through a staged file beside it and a rename: a running copy is
// never half-written or missing.
rt::Result<void> put_copy(const fs::path& from, const fs::path& to) {
  auto bytes = read_all(from);
  if (!bytes) return std::unexpected(bytes.error());
  durable::ReplaceOptions o;
  o.mode = 0755;
  o.exclusive = true;
  const fs::path staged =
      to.parent_path() / ("." + to.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  return durable::replace_file(to, staged, *bytes, o);
}

// A copy an earlier start left in the home, and its folder once it is empty.
void remove_leftover(const Places& places, const fs::path& copy) {
  std::error_code ec;
  fs::remove(copy, ec);
  fs::remove(places.bin_dir(), ec);
}

rt::Result<void> register_host(const fs::path& program, const Runner& run);

}  // namespace

RunOutcome run_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  RunOutcome r;
  if (const int e = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); e != 0) {
    r.error = std::strerror(e);
    return r;
  }
  r.started = true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

rt::Result<void> install_nm_host(const Places& places, const Runner& run) {
  const fs::path carried = places.carried_dir / kNmHost;
  if (!is_file(carried)) return {};
  const fs::path stable = places.bin_dir() / kNmHost;
  if (places.in_place) {
    remove_leftover(places, stable);
    return register_host(carried, run);
  }
  if (auto r = make_dir(places.bin_dir(), "create nm-host bin dir"); !r) return r;
  // Same size is no proof of the same build; the digest is.
  auto mine = vantrel_platform::code_identity::sha256_of_file(carried);
  auto theirs = vantrel_platform::code_identity::sha256_of_file(stable);
  if (!mine || !theirs || *mine != *theirs) {
    if (auto r = put_copy(carried, stable); !r) {
      const std::string line =
          "nm-host: refresh of stable copy failed (using existing/bundled): " + r.error().message + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return register_host(is_file(stable) ? stable : carried, run);
}

namespace {
rt::Result<void> register_host(const fs::path& program, const Runner& run) {
  auto outcome = run(program, {"--register"});
  if (!outcome.started) return rt::fail("spawn nm-host --register: " + outcome.error);
  if (!outcome.exit_code || *outcome.exit_code != 0)
    return rt::fail("nm-host --register " + (outcome.exit_code
                                                 ? "exited with status " + std::to_string(*outcome.exit_code)
                                                 : std::string("was ended by a signal")));
  return {};
}
}  // namespace

rt::Result<void> install_location_agent(const Places& places, sm::ServiceManager& units) {
  const fs::path carried = places.carried_dir / kLocationAgent;
  if (!is_file(carried)) return rt::fail("the location agent program is missing from this copy of Vantrel");
  const fs::path installed = places.in_place ? carried : places.bin_dir() / kLocationAgent;
  if (places.in_place) remove_leftover(places, places.bin_dir() / kLocationAgent);
  if (!sm::usable_in_unit(installed))
    return rt::fail("the path " + installed.string() + " cannot be named in a systemd unit");
  if (!places.in_place) {
    if (auto r = make_dir(places.bin_dir(), "create agent bin dir"); !r) return r;
    if (auto r = put_copy(carried, installed); !r)
      return rt::fail("copy location agent: " + r.error().message);
  }
  if (auto r = make_dir(places.log_dir(), "create user log dir"); !r) return r;
  if (auto r = make_dir(places.unit_dir(), "create the systemd user unit folder"); !r) return r;
  if (!is_file(installed)) return rt::fail("copied agent bundle has no executable at " + installed.string());
  durable::ReplaceOptions o;
  o.mode = 0644;
  o.exclusive = true;
  const fs::path unit = places.unit_dir() / sm::kLocationAgentUnit;
  if (auto r = durable::replace_file(unit, places.unit_dir() / ".vantrel-location-agent.service.staged",
                                     sm::location_agent_unit_text(installed), o);
      !r)
    return rt::fail("write the location agent's systemd user unit: " + r.error().message);
  if (auto r = units.daemon_reload(); !r)
    return rt::fail("systemctl --user daemon-reload: " + r.error().message);
  if (auto r = units.enable_and_restart(std::string(sm::kLocationAgentUnit)); !r)
    return rt::fail("systemctl --user enable " + std::string(sm::kLocationAgentUnit) +
                    " (location agent) failed: " + r.error().message);
  return {};
}

}  // namespace vantrel_ui_shell::user_helpers
