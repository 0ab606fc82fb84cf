// The application's update check: where the release feed lives, how its answer (version.json) is
// judged, how two versions compare and which download addresses are trusted. Pure logic; the
// update command does the requests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_ui_commands::update_check {

inline constexpr std::string_view kAptHint = "sudo apt update && sudo apt install --only-upgrade vantrel";
inline constexpr std::string_view kDnfHint = "sudo dnf upgrade --refresh vantrel";

// The product's web site (a build setting) and the version compiled in.
std::string_view product_site();  // "https://" + host
std::string_view product_host();
std::string_view built_version();

struct UpdateInfo {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::optional<std::string> release_url;
  std::optional<std::string> download_url;
  std::optional<std::string> download_sha256;
  std::optional<std::string> installed_version;
  std::optional<std::string> distro_family;
  std::optional<std::string> apt_install_hint;
  std::optional<std::string> dnf_install_hint;
  std::optional<std::string> min_supported;
  bool below_min_supported = false;
  std::optional<std::string> error;
  // The "{scheme}://{authority}" of a feed address the environment gave; not written out.
  std::optional<std::string> release_origin;

  // Every key, in the page's order; an absent value as null.
  nlohmann::ordered_json to_json() const;
};

struct Plan {
  std::optional<std::string> feed;
  UpdateInfo info;
};

Plan plan(std::string_view current_version, std::string_view os, std::optional<std::string> package_family,
          bool checks_disabled, std::optional<std::string_view> releases_address);
UpdateInfo apply_response(UpdateInfo info, std::string_view os, std::uint16_t status, std::string_view body);
bool is_newer(std::string_view candidate, std::string_view reference);
bool is_download_from_vantrel(std::string_view address);
bool staged_build_is_the_one_offered(std::string_view staged, std::string_view offered,
                                     std::string_view running);

}  // namespace vantrel_ui_commands::update_check
