#include "daemon/server/helper/helper_reach.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "shared/daemon_shared/daemon_ipc.h"

namespace vantrel_daemon_server::helper_reach {
namespace {

namespace pc = vantrel_daemon_executor::privileged_client;
constexpr std::string_view kHelperName = "vantrel-privileged-server";

// A word for a POSIX shell: left bare when it holds only safe characters, else in single quotes.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789@%_+=:,./-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

}  // namespace

StartFacts this_process() {
  StartFacts facts;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto beside = self.parent_path() / std::string(kHelperName);
  facts.helper_path = !ec && std::filesystem::exists(beside, ec) ? beside.string() : std::string(kHelperName);
  facts.root = ::geteuid() == 0;
  if (const auto* pw = ::getpwuid(::getuid()); pw && pw->pw_name) facts.user = pw->pw_name;
  facts.mtls_dir = vantrel_daemon_shared::daemon_ipc::non_empty_env("VANTREL_MTLS_DIR");
  facts.helper_address = vantrel_daemon_shared::daemon_ipc::non_empty_env(pc::kAddressVariable.data());
  return facts;
}

std::string start_command(const StartFacts& facts) {
  std::string inner;
  std::string settings;
  if (!facts.root && !facts.user.empty()) settings += " " + shell_word("VANTREL_INSTALL_USER=" + facts.user);
  if (facts.mtls_dir) settings += " " + shell_word("VANTREL_MTLS_DIR=" + *facts.mtls_dir);
  if (facts.helper_address)
    settings += " " + shell_word(std::string(pc::kAddressVariable) + "=" + *facts.helper_address);
  inner = settings.empty() ? shell_word(facts.helper_path)
                           : "env" + settings + " " + shell_word(facts.helper_path);
  if (facts.root) return inner;
  return "su -c " + shell_word(inner);
}

std::string unreached_reason(std::string_view error, const StartFacts& facts) {
  std::string out = "DNS names and the internet switch are not enforced: the root helper (";
  out.append(kHelperName).append(") is not answering");
  if (!error.empty()) out.append(" (").append(error).append(")");
  out.append(". Start it as root with `").append(start_command(facts)).append("`.");
  return out;
}

asio::awaitable<HelperReach> check(pc::PrivilegedClient& helper, StartFacts facts) {
  (void)co_await helper.heartbeat();
  const auto contact = helper.channel().contact();
  if (contact.state == pc::HelperContact::State::Reached)
    co_return HelperReach{true, {}, helper.dns_proxy_fault()};
  co_return HelperReach{false, unreached_reason(contact.error, facts)};
}

}  // namespace vantrel_daemon_server::helper_reach
