#include "ui/commands/app_update.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/https_fetch/https_fetch.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_ui_commands::app_update {

namespace rt = vantrel_runtime;
namespace hf = vantrel_platform::https_fetch;
namespace uc = update_check;

namespace {

constexpr const char* kTarget = "vantrel_ui_commands::app_update";

// One download at a time in this process.
std::mutex installing;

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

uc::UpdateInfo check_and_install(const Deps& deps) {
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
  auto staged = download_verified(*info.download_url, *info.download_sha256, deps);
  if (!staged) {
    VLOG_WARN(kTarget, "could not install Vantrel by itself", {"version", *info.latest_version},
              {"error", staged.error().message});
    return info;
  }
  // Verified and staged; putting it in place of the running copy is not done here, so nothing is
  // reported as installed.
  VLOG_INFO(kTarget, "downloaded and verified Vantrel's update", {"version", *info.latest_version},
            {"path", staged->string()});
  return info;
}

Deps Deps::of_this_system() {
  Deps d;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') d.home = fs::path(h);
  std::error_code ec;
  d.running_executable = fs::read_symlink("/proc/self/exe", ec);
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

}  // namespace vantrel_ui_commands::app_update
