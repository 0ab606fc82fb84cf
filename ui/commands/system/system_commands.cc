// The synchronous commands: the status, installation and removal of the background helpers (each
// in a span of its own that carries the status it answers), the account summary read from the
// saved sign-in token, a desktop notification, and the openers. They run on the thread that
// delivers the page's call and wait there for what they start.
#include "ui/commands/system/system_commands.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/installer/daemon_outcomes.h"

namespace vantrel_ui_commands::system_commands {
namespace {

namespace rt = vantrel_runtime;
namespace di = daemon_installer;
namespace dout = daemon_outcomes;
namespace logging = vantrel_types::logging;
using nlohmann::json;
constexpr std::string_view kTarget = "vantrel_ui_commands::installed_apps";

// The administrator prompt of the DNS helper's removal. The machine is not a Mac here, and the
// password asked for is an administrator's (polkit's), so the sentence names the computer.
inline constexpr const char* kUninstallDnsPrompt =
    "Vantrel needs this computer's administrator password to stop blocking domains outside browsers.";

// The page's trace id as it was sent; `daemon_outcomes::run` checks it.
std::optional<std::string> vn_trace_id_of(const json& args) {
  auto it = args.find("vnTraceId");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Registers the page's command of `kind`: `op` runs on the installer inside the kind's span, and its
// state (or null for an operation without one) or its error text is the answer.
template <class Op>
void add_helper(CommandBodies& bodies, dout::DaemonCommand kind, std::shared_ptr<di::Installer> installer,
                Op op) {
  auto body = [kind, installer = std::move(installer), op = std::move(op)](const CallContext& call) {
    auto result = dout::run(kind, vn_trace_id_of(call.args), [&] { return op(*installer); });
    if (!result) return Answer::error(std::move(result.error().message));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
      return Answer::success(nullptr);
    else
      return Answer::success(result->to_json());
  };
  (void)bodies.add_at_once(std::string(dout::operation_name(kind)) + "_command", std::move(body));
}

void register_helper_commands(CommandBodies& bodies, const std::shared_ptr<di::Installer>& installer) {
  using Kind = dout::DaemonCommand;
  add_helper(bodies, Kind::Status, installer, [](di::Installer& i) { return i.daemon_status(); });
  // With the guarded tier in place the standard copy is not installed beside it.
  add_helper(bodies, Kind::InstallStandard, installer,
             [](di::Installer& i) -> rt::Result<dout::DaemonStatus> {
               if (!i.guarded_tier_installed())
                 if (auto r = i.install_launch_agent_files(); !r)
                   return std::unexpected(std::move(r.error()));
               return i.daemon_status();
             });
  add_helper(bodies, Kind::InstallSystemDaemon, installer,
             [](di::Installer& i) { return i.install_system_daemon(); });
  add_helper(bodies, Kind::InstallPrivilegedHelper, installer,
             [](di::Installer& i) { return i.install_privileged_helper(); });
  add_helper(bodies, Kind::InstallFullSystem, installer,
             [](di::Installer& i) { return i.install_system_daemon_and_privileged(); });
  add_helper(bodies, Kind::Install, installer,
             [](di::Installer& i) { return i.install_system_daemon_and_privileged(); });
  add_helper(bodies, Kind::UninstallSystemDaemon, installer,
             [](di::Installer& i) { return i.uninstall_system_daemon(); });
  // Without the helper's files nothing is asked of the user.
  add_helper(bodies, Kind::UninstallPrivilegedHelper, installer, [](di::Installer& i) -> rt::Result<void> {
    if (!i.privileged_helper_present()) return {};
    if (auto r = i.run_guarded_script_as_admin({"uninstall-dns"}, kUninstallDnsPrompt); !r) return r;
    i.restore_the_resolvers_the_user_had_before_the_proxy();
    return {};
  });
  add_helper(bodies, Kind::UninstallStandard, installer,
             [](di::Installer& i) { return i.uninstall_launch_agent(); });
  add_helper(bodies, Kind::Uninstall, installer, [](di::Installer& i) { return i.uninstall_daemon(); });
}

std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto value = std::string(rt::trim_white_space(text.str()));
  if (value.empty() || !rt::is_valid_utf8(value)) return std::nullopt;
  return value;
}

Answer current_account(const Services& s, const CallContext& call) {
  logging::Span span(logging::Level::Info, kTarget, "shell.get_current_vantrel_account",
                     {logging::Field::empty("trace_id"), logging::Field::empty("signed_in"),
                      logging::Field::empty("account_kind")});
  if (auto trace = ui_trace_of_args(call.args)) span.record({"trace_id", *trace});
  auto dir = s.sign_in_dir();
  auto token = dir ? read_saved_token(*dir) : std::nullopt;
  span.record({"signed_in", token.has_value()});
  if (!token) return Answer::success(nullptr);
  auto resolved = dev_accounts::resolve_display_for_jwt(s.dev_account_locations(), *token,
                                                        [&] { return read_saved_profile_name(*dir); });
  if (!resolved) return Answer::success(nullptr);
  const bool known = resolved->account_kind == "oidc" || resolved->account_kind == "dev_test";
  span.record({"account_kind", known ? std::string_view(resolved->account_kind) : std::string_view("other")});
  return Answer::success(nlohmann::ordered_json{{"displayLabel", resolved->display_label},
                                                {"subject", resolved->subject},
                                                {"accountKind", resolved->account_kind}});
}

Answer show_notification(const Services& s, const CallContext& call) {
  Notification n{call.args.at("title").get<std::string>(), call.args.at("body").get<std::string>(),
                 call.args.at("loud").get<bool>()};
  try {
    std::thread([show = s.show_notification, n = std::move(n)] {
      auto shown = show(n);
      if (!shown) {
        auto line =
            "[notification] could not show " + rt::debug_quote(n.title) + ": " + shown.error().message + "\n";
        std::fputs(line.c_str(), stderr);
      }
    }).detach();
  } catch (const std::system_error&) {
    return Answer::error("failed to spawn thread");
  }
  return Answer::success(nullptr);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether a mailto address asks the mail program to attach a file ("attach", "attachment"): the
// default handler may honour it and send any file the user can read.
bool mailto_names_an_attachment(std::string_view url) {
  auto query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view fields = url.substr(query + 1);
  while (true) {
    auto amp = fields.find('&');
    std::string_view field = fields.substr(0, amp);
    std::string name = ascii_lower(percent_decoded(field.substr(0, field.find('='))));
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(name.begin());
    if (name.starts_with("attach")) return true;
    if (amp == std::string_view::npos) return false;
    fields.remove_prefix(amp + 1);
  }
}

// Why open_external_url does not hand `url` on, or nothing when it may.
std::optional<std::string_view> url_refusal(std::string_view url) {
  auto colon = url.find(':');
  const std::string scheme =
      colon == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto")
    return "only http, https and mailto addresses are opened";
  // A line break or other control character can end the address early for the program that opens
  // it and start a header or an argument of its own.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return "an address with a line break or control character is not opened";
  if (scheme == "mailto" && mailto_names_an_attachment(url))
    return "a mail address that attaches a file is not opened";
  return std::nullopt;
}

Answer open_external_url(const Services& s, const CallContext& call) {
  auto url = call.args.at("url").get<std::string>();
  if (auto refused = url_refusal(url))
    return Answer::error("failed to open URL in external browser: " + std::string(*refused));
  if (auto opened = s.open_uri(url); !opened)
    return Answer::error("failed to open URL in external browser: " + opened.error().message);
  return Answer::success(nullptr);
}

Answer remove_everything(const Services& s) {
  if (auto removed = s.installer->uninstall_vantrel_from_this_machine(); !removed)
    return Answer::error(std::move(removed.error().message));
  try {
    s.end_process_after_removal();
  } catch (const std::system_error&) {
    return Answer::error("failed to spawn thread");
  }
  return Answer::success(nullptr);
}

}  // namespace

std::optional<std::string> read_saved_token(const std::filesystem::path& dir) {
  return read_trimmed(dir / "vantrel_oidc_access_token.jwt");
}

std::optional<std::string> read_saved_profile_name(const std::filesystem::path& dir) {
  return read_trimmed(dir / "vantrel_oidc_profile_name.txt");
}

bool is_openable_url(std::string_view url) {
  return !url_refusal(url).has_value();
}

void register_system_commands(CommandBodies& bodies, Services services) {
  auto s = std::make_shared<const Services>(std::move(services));
  register_helper_commands(bodies, s->installer);
  (void)bodies.add_at_once("get_current_vantrel_account_command",
                           [s](const CallContext& call) { return current_account(*s, call); });
  (void)bodies.add_at_once("show_desktop_notification_command",
                           [s](const CallContext& call) { return show_notification(*s, call); });
  (void)bodies.add_at_once("open_external_url",
                           [s](const CallContext& call) { return open_external_url(*s, call); });
  // This system has no privacy pane for accessibility, and the blocker does not need the right.
  (void)bodies.add_at_once("open_accessibility_settings_command", [](const CallContext&) {
    return Answer::error(
        "failed to open Accessibility settings: this system has no Accessibility privacy settings");
  });
  (void)bodies.add_at_once("uninstall_vantrel_from_this_mac_command",
                           [s](const CallContext&) { return remove_everything(*s); });
  register_dev_account_commands(bodies);
  register_companion_commands(bodies, s->companion);
}

}  // namespace vantrel_ui_commands::system_commands
