#include "daemon/executor/app_fingerprint/disguise.h"

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_executor::app_fingerprint::disguise {

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// A piece that names a bundle: longer than ".app" itself and ending in it.
bool is_app_piece(std::string_view piece) {
  return piece.size() > 4 && ends_with_ci(piece, ".app");
}

bool is_windows_form(std::string_view path) {
  const std::string_view t = vantrel_runtime::trim_white_space(path);
  if (t.size() < 2) return false;
  if (t[0] == '\\' && t[1] == '\\') return true;
  const char c = t[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && t[1] == ':';
}

std::optional<std::size_t> first_app_piece(const std::vector<std::string>& pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (is_app_piece(pieces[i])) return i;
  return std::nullopt;
}

bool same_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

std::vector<std::string> components(std::string_view path) {
  std::string_view t = vantrel_runtime::trim_white_space(path);
  const bool windows = is_windows_form(t);
  if (windows) {
    if (t.starts_with("\\\\?\\UNC\\")) {
      t.remove_prefix(8);
    } else if (t.starts_with("\\\\?\\")) {
      t.remove_prefix(4);
    }
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '/' && !(windows && t[i] == '\\')) continue;
    const std::string_view piece = t.substr(start, i - start);
    if (!piece.empty() && piece != ".") out.push_back(vantrel_runtime::to_lower_full(piece));
    start = i + 1;
  }
  return out;
}

bool is_squirrel_version_dir(std::string_view name) {
  return name.size() > 4 && iequals_ascii(name.substr(0, 4), "app-") && name[4] >= '0' && name[4] <= '9';
}

std::optional<std::string> real_app_name(FingerprintKind kind, std::string_view source) {
  const std::string text = vantrel_runtime::sanitize_utf8(source);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    pieces.push_back(std::string_view(text).substr(start, i - start));
    start = i + 1;
  }
  std::optional<std::string_view> chosen;
  for (auto piece : pieces) {
    if (is_app_piece(piece)) {
      chosen = piece;
      break;
    }
  }
  if (!chosen && kind != FingerprintKind::ElectronPackage) chosen = pieces.back();
  if (!chosen) {
    std::optional<std::size_t> resources;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (iequals_ascii(pieces[i], "resources")) resources = i;
    if (!resources || *resources == 0) return std::nullopt;
    std::size_t at = *resources - 1;
    if (is_squirrel_version_dir(pieces[at])) {
      if (at == 0) return std::nullopt;
      --at;
    }
    chosen = pieces[at];
  }
  std::string_view name = *chosen;
  if (is_app_piece(name)) name.remove_suffix(4);
  if (name.size() > 4 && ends_with_ci(name, ".exe")) name.remove_suffix(4);
  name = vantrel_runtime::trim_white_space(name);
  if (name.empty() || name.front() == '.') return std::nullopt;
  return std::string(name);
}

bool is_own_install(FingerprintKind kind, std::string_view running, std::string_view source) {
  const std::vector<std::string> r = components(running);
  const std::string source_text = vantrel_runtime::sanitize_utf8(source);
  const std::vector<std::string> s = components(source_text);
  if (r.empty() || s.empty()) return false;
  if (r == s) return true;
  const auto i = first_app_piece(r);
  const auto j = first_app_piece(s);
  if (j) return i && *i == *j && same_prefix(r, s, *j + 1);
  if (i) return false;
  // Neither is inside a bundle: only an identity names the product whatever build or file it is,
  // so only then is the install folder compared.
  if (kind != FingerprintKind::ElectronPackage && kind != FingerprintKind::CodeSigningIdentity) return false;
  std::size_t n = r.size() - 1;
  if (is_windows_form(running) && n >= 1 && is_squirrel_version_dir(r[n - 1])) --n;
  if (n == 0) return false;
  std::size_t m = 0;
  if (kind == FingerprintKind::ElectronPackage) {
    std::optional<std::size_t> resources;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (iequals_ascii(s[k], "resources")) resources = k;
    if (!resources) return false;
    m = *resources;
  } else {
    m = s.size() - 1;
  }
  if (is_windows_form(source_text) && m >= 1 && is_squirrel_version_dir(s[m - 1])) --m;
  if (m == 0) return false;
  return n == m && same_prefix(r, s, n);
}

}  // namespace vantrel_daemon_executor::app_fingerprint::disguise
