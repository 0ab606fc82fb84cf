// The application context the window shell runs from: who the application is, its one window, its
// security settings, the bundle facts it needs at run time, the package facts, the default window
// icon, the page permission set and the page's embedded files. All of it is fixed when the
// application is built: nothing is read from disk or the environment, and nothing changes after
// start-up. The icon and the asset table are constant data the context refers to, never copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "ui/shell/asset_table.h"
#include "ui/shell/permissions.h"

namespace vantrel_ui_shell {

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // also the bundle identifier
};

// major.minor.patch with optional "-pre" and "+build" parts.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  // Errors: "invalid semantic version: <text>".
  static vantrel_runtime::Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageFacts {
  std::string_view name;
  SemanticVersion version;
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

inline constexpr std::string_view kMainWindowLabel = "main";

// The one window, created by the shell from this declaration at start-up.
struct WindowDeclaration {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // application-relative: the asset "/<url>"
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop = true;
  bool zoom_hotkeys = true;
  bool devtools = true;
  bool link_previews = true;
  bool javascript = true;
  bool incognito = false;
};

struct SecuritySettings {
  // The policy the configuration sets on the page: none. The shell still serves every embedded
  // answer with its own policy (asset_table.h), see window.cc.
  std::optional<std::string_view> csp;
  bool asset_protocol = false;
  std::array<std::string_view, 2> asset_protocol_scope;
  bool freeze_prototype = false;
  // The page's calls reach the native side directly, with no isolation frame between them.
  bool isolation = false;
};

struct BundleFacts {
  bool active = true;
  std::array<std::string_view, 6> icons;
  std::array<std::string_view, 3> external_binaries;
};

struct DevelopmentSettings {
  std::string_view dev_url;        // the development server
  std::string_view frontend_dist;  // the page's build output, relative to the shell's sources
};

struct AppConfig {
  AppIdentity identity;
  std::span<const WindowDeclaration> windows;
  SecuritySettings security;
  BundleFacts bundle;
  DevelopmentSettings build;
  bool tray_icon = false;
  bool global_client_object = false;
};

// 32 × 32, 8 bits per channel, RGBA, rows top to bottom.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

inline constexpr int kDefaultIconSide = 32;
inline constexpr std::size_t kDefaultIconBytes = std::size_t{kDefaultIconSide} * kDefaultIconSide * 4;

struct AppContext {
  AppConfig config;
  PackageFacts package;
  WindowIcon default_icon;
  std::span<const ModuleGrant> permissions;
  const AssetTable* assets = nullptr;

  // The declared window with `label`; null when there is none.
  const WindowDeclaration* window(std::string_view label) const;
};

// The facts alone, without the page's files (assets is null); the application uses run::inner.
AppContext context_without_assets();

namespace run {
// The application's context, built once per process: the facts above with the embedded page.
AppContext inner();
}  // namespace run

}  // namespace vantrel_ui_shell
