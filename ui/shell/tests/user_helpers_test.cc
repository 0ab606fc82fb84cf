// The per-user helpers' installation over a temporary home and a fake service manager.
#include "ui/shell/user_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/service_manager/unit_files.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace fs = std::filesystem;
namespace uh = vantrel_ui_shell::user_helpers;
namespace sm = vantrel_platform::service_manager;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Rig {
  vantrel_daemon_shared::testing::TempDir dir;
  uh::Places places{dir.path() / "app", dir.path() / "home"};
  std::vector<std::pair<fs::path, std::vector<std::string>>> runs;
  uh::RunOutcome outcome{true, 0, ""};
  uh::Runner runner = [this](const fs::path& p, const std::vector<std::string>& a) {
    runs.emplace_back(p, a);
    return outcome;
  };
};

TEST(NmHost, TheStableCopyFollowsTheCarriedHostByDigestAndIsRegistered) {
  Rig r;
  ASSERT_TRUE(uh::install_nm_host(r.places, r.runner)) << "nothing carried: nothing done";
  EXPECT_TRUE(r.runs.empty());
  EXPECT_FALSE(fs::exists(r.places.bin_dir()));

  const fs::path stable = r.places.bin_dir() / uh::kNmHost;
  write(r.places.carried_dir / uh::kNmHost, "host build A");
  ASSERT_TRUE(uh::install_nm_host(r.places, r.runner));
  EXPECT_EQ(read(stable), "host build A");
  EXPECT_EQ(fs::status(stable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].first, stable);
  EXPECT_EQ(r.runs[0].second, std::vector<std::string>{"--register"});

  // Another build of the same size replaces it.
  write(r.places.carried_dir / uh::kNmHost, "host build B");
  ASSERT_TRUE(uh::install_nm_host(r.places, r.runner));
  EXPECT_EQ(read(stable), "host build B");

  // A link planted at the stable name is replaced, never written through.
  const fs::path target = r.dir.path() / "target";
  write(target, "not ours");
  fs::remove(stable);
  fs::create_symlink(target, stable);
  ASSERT_TRUE(uh::install_nm_host(r.places, r.runner));
  EXPECT_EQ(read(target), "not ours");
  EXPECT_FALSE(fs::is_symlink(stable));
  EXPECT_EQ(read(stable), "host build B");
  EXPECT_TRUE(fs::is_empty(r.places.bin_dir()) == false);
  for (const auto& e : fs::directory_iterator(r.places.bin_dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "no staged copy is left";

  struct Case {
    uh::RunOutcome outcome;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{{true, 3, ""}, "nm-host --register exited with status 3"},
                         {{true, std::nullopt, ""}, "nm-host --register was ended by a signal"},
                         {{false, std::nullopt, "No such file"}, "spawn nm-host --register: No such file"}}) {
    r.outcome = c.outcome;
    auto got = uh::install_nm_host(r.places, r.runner);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(NmHost, TheRealRunnerReportsTheExitStatus) {
  auto ok = uh::run_program("/bin/true", {});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_code, 0);
  auto bad = uh::run_program("/bin/sh", {"-c", "exit 4"});
  EXPECT_EQ(bad.exit_code, 4);
  auto killed = uh::run_program("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_TRUE(killed.started);
  EXPECT_FALSE(killed.exit_code);
  EXPECT_FALSE(uh::run_program("/nonexistent/program", {}).started);
}

TEST(LocationAgent, ACopyAndItsUnitAreStagedAndTheUnitRestarted) {
  Rig r;
  sm::FakeServiceManager units;
  auto missing = uh::install_location_agent(r.places, units);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the location agent program is missing from this copy of Vantrel");
  EXPECT_TRUE(units.calls().empty());

  write(r.places.carried_dir / uh::kLocationAgent, "agent v1");
  // A leftover at the staged unit name, as a link: removed, never followed.
  const fs::path target = r.dir.path() / "target";
  write(target, "not ours");
  fs::create_directories(r.places.unit_dir());
  fs::create_symlink(target, r.places.unit_dir() / ".vantrel-location-agent.service.staged");
  ASSERT_TRUE(uh::install_location_agent(r.places, units));
  const fs::path installed = r.places.bin_dir() / uh::kLocationAgent;
  EXPECT_EQ(read(installed), "agent v1");
  EXPECT_EQ(read(r.places.unit_dir() / sm::kLocationAgentUnit), sm::location_agent_unit_text(installed));
  EXPECT_EQ(read(target), "not ours");
  EXPECT_EQ(units.calls(),
            (std::vector<std::string>{"daemon-reload", "enable-restart vantrel-location-agent.service"}));

  // The next start replaces the copy in place (renamed over it, the old one never deleted first).
  write(r.places.carried_dir / uh::kLocationAgent, "agent v2");
  ASSERT_TRUE(uh::install_location_agent(r.places, units));
  EXPECT_EQ(read(installed), "agent v2");
  units.unreachable = true;
  EXPECT_FALSE(uh::install_location_agent(r.places, units))
      << "a manager that cannot be reached is no success";
}

}  // namespace

namespace {

// A system installation's helpers run from its folder: the agent's unit names the carried agent, the
// carried host is registered, and the copies an earlier start left in the home go with their folder.
TEST(InPlace, ASystemInstallationsHelpersRunFromItsFolderAndTheHomesCopiesGo) {
  Rig r;
  r.places.in_place = true;
  sm::FakeServiceManager units;
  write(r.places.carried_dir / uh::kLocationAgent, "agent");
  write(r.places.carried_dir / uh::kNmHost, "host");
  write(r.places.bin_dir() / uh::kLocationAgent, "an earlier copy");
  write(r.places.bin_dir() / uh::kNmHost, "an earlier copy");

  ASSERT_TRUE(uh::install_location_agent(r.places, units));
  const fs::path carried_agent = r.places.carried_dir / uh::kLocationAgent;
  EXPECT_EQ(read(r.places.unit_dir() / sm::kLocationAgentUnit), sm::location_agent_unit_text(carried_agent));
  EXPECT_EQ(units.calls(),
            (std::vector<std::string>{"daemon-reload", "enable-restart vantrel-location-agent.service"}));
  ASSERT_TRUE(uh::install_nm_host(r.places, r.runner));
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].first, r.places.carried_dir / uh::kNmHost);
  EXPECT_FALSE(fs::exists(r.places.bin_dir())) << "nothing of the installation is left in the home";
}

}  // namespace
