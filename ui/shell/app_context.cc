#include "ui/shell/app_context.h"

#include <charconv>
#include <stdexcept>

#include "platform/paths/paths.h"

namespace vantrel_ui_shell {
namespace {

// The identifier is also the bundle identifier, from which the configuration and log folders are
// named (platform/paths).
constexpr AppIdentity kIdentity{"Vantrel", "1.0.2", vantrel_platform::paths::kAppIdentifier};

constexpr WindowDeclaration kMainWindow{
    .label = kMainWindowLabel,
    .title = "Vantrel",
    .url = "index.html",
    .inner_size = {1200, 800},
    .min_inner_size = LogicalSize{800, 600},
    .max_inner_size = std::nullopt,
};

constexpr std::array<WindowDeclaration, 1> kWindows{kMainWindow};

constexpr std::string_view kAuthors = "The Vantrel developers <hello@vantrel.app>";
constexpr std::string_view kDescription = "Vantrel desktop focus locks";

// --- the default window icon -------------------------------------------------------------------
// The white outline of an open padlock with a keyhole on a near-black square with rounded corners,
// drawn once by the compiler into constant data.

constexpr int kSide = kDefaultIconSide;

constexpr bool corner_pixel(int x, int y) {
  int dx = x < kSide - 1 - x ? x : kSide - 1 - x;
  int dy = y < kSide - 1 - y ? y : kSide - 1 - y;
  return dx + dy <= 2;
}

constexpr bool in(int v, int lo, int hi) {
  return v >= lo && v <= hi;
}

constexpr bool padlock_pixel(int x, int y) {
  // The body: a two-pixel outline.
  bool body = in(x, 8, 23) && in(y, 15, 27);
  bool body_inner = in(x, 10, 21) && in(y, 17, 25);
  if (body && !body_inner) return true;
  // The keyhole: a round head over a slot.
  if (in(x, 14, 17) && in(y, 19, 20)) return true;
  if (in(x, 15, 16) && in(y, 18, 23)) return true;
  // The shackle, open: its right leg enters the body, its left leg stands clear above it.
  if (in(x, 13, 18) && in(y, 4, 5)) return true;
  if (in(x, 11, 12) && in(y, 6, 11)) return true;
  if (in(x, 19, 20) && in(y, 6, 14)) return true;
  return (x == 12 && y == 5) || (x == 19 && y == 5);
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> draw_default_icon() {
  std::array<std::uint8_t, kDefaultIconBytes> px{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      auto at = static_cast<std::size_t>((y * kSide + x) * 4);
      if (corner_pixel(x, y)) continue;  // fully transparent
      std::uint8_t v = padlock_pixel(x, y) ? 0xff : 0x17;
      px[at] = v;
      px[at + 1] = v;
      px[at + 2] = padlock_pixel(x, y) ? 0xff : 0x1b;
      px[at + 3] = 0xff;
    }
  return px;
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> kDefaultIcon = draw_default_icon();

}  // namespace

vantrel_runtime::Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  auto invalid = [&] { return vantrel_runtime::fail("invalid semantic version: " + std::string(text)); };
  SemanticVersion v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (v.build.empty()) return invalid();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (v.pre.empty()) return invalid();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return invalid();
    // Digits only, and no leading zero but in "0" itself.
    if (number.empty() || (number.size() > 1 && number.front() == '0')) return invalid();
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc() || end != number.data() + number.size()) return invalid();
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

const WindowDeclaration* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext context_without_assets() {
  auto version = SemanticVersion::parse(kIdentity.version);
  // A constant of this file: it parses, or the build of the context fails on its thread.
  if (!version) throw std::logic_error(version.error().message);
  AppContext ctx;
  ctx.config.identity = kIdentity;
  ctx.config.windows = kWindows;
  ctx.config.security.csp = std::nullopt;
  ctx.config.security.asset_protocol = false;
  ctx.config.security.asset_protocol_scope = {"$APPCACHE/**", "$CACHE/**"};
  ctx.config.bundle.icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                             "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.config.bundle.external_binaries = {"binaries/vantrel-daemon-server",
                                         "binaries/vantrel-privileged-server", "binaries/vantrel-nm-host"};
  // The page's own build has no development server: the address is declared, and every build
  // serves the page from the embedded table. The page's build output is ui/web's dist folder in
  // the build tree, beside this one, from which the table is made.
  ctx.config.build = {"http://localhost:1420/", "../web/dist"};
  ctx.package = {kIdentity.product_name, *version, kDescription, "vantrel", kAuthors};
  ctx.default_icon = {kDefaultIcon, kDefaultIconSide, kDefaultIconSide};
  ctx.permissions = module_grants();
  return ctx;
}

}  // namespace vantrel_ui_shell
