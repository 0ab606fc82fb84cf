#include "location_agent/cli.h"

#include "shared/runtime/strict_json.h"

namespace vantrel_location_agent::cli {

std::string usage() {
  return "vantrel-location-agent — gives the Vantrel daemon this user's location\n"
         "\n"
         "USAGE:\n"
         "    vantrel-location-agent [--run|--register|--unregister|--help]\n"
         "\n"
         "    --run          resident: serve this user's location to the daemon when it asks\n"
         "                   (the default when no flag is given)\n"
         "    --register     add the per-user startup entry so this runs at sign-in   (Windows only)\n"
         "    --unregister   remove that entry                                        (Windows only)\n"
         "    --help         this text\n";
}

std::string agent_version() {
  return "vantrel-location-agent/" + std::string(kVersion) + " linux";
}

vantrel_runtime::Result<Mode> parse(const std::vector<std::string>& args) {
  if (args.empty()) return Mode::Run;
  if (args.size() > 1) return vantrel_runtime::fail("expected at most one option");
  const std::string& a = args[0];
  if (a == "--run") return Mode::Run;
  if (a == "--register") return Mode::Register;
  if (a == "--unregister") return Mode::Unregister;
  if (a == "--help" || a == "-h") return Mode::Help;
  return vantrel_runtime::fail("unknown option " + vantrel_runtime::debug_quote(a));
}

std::optional<OneShot> answer_one_shot(Mode mode) {
  switch (mode) {
    case Mode::Run:
      return std::nullopt;
    case Mode::Help:
      return OneShot{0, usage() + "\n", ""};
    case Mode::Register:
    case Mode::Unregister:
      return OneShot{
          1, "",
          "vantrel-location-agent: the startup entry is a Windows registry value. On Linux the agent is "
          "started by the user unit the desktop app installs (vantrel-location-agent.service)\n"};
  }
  return std::nullopt;
}

OneShot usage_error(const std::string& error) {
  return OneShot{2, "", "vantrel-location-agent: " + error + "\n\n" + usage() + "\n"};
}

}  // namespace vantrel_location_agent::cli
