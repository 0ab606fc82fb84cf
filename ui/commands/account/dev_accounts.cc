#include "ui/commands/account/dev_accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <system_error>

#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

#ifndef VANTREL_UI_SOURCE_DIR
#define VANTREL_UI_SOURCE_DIR "ui/shell"
#endif

namespace vantrel_ui_commands::dev_accounts {
namespace {

namespace rt = vantrel_runtime;
using rt::Json;

// The whole file, or the system's error.
std::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = std::error_code(errno, std::system_category());
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

rt::Result<DevAccountRecord> read_record(const Json& value) {
  rt::ObjectReader r(value, "struct DevAccountRecord");
  DevAccountRecord record;
  record.id = r.required<std::string>("id");
  record.label = r.required<std::string>("label");
  record.note = r.maybe<std::string>("note");
  record.jwt = r.required<std::string>("jwt");
  return r.finish(std::move(record));
}

rt::Result<DevAccountsFile> parse_file(std::string_view text) {
  auto r = rt::ObjectReader::parse(text, "struct DevAccountsFile");
  DevAccountsFile file;
  file.accounts = r.required_with(
      "accounts", [](const Json& v) { return rt::read_list_of<DevAccountRecord>(v, read_record); });
  return r.finish(std::move(file));
}

std::string trimmed(std::string_view text) {
  return std::string(rt::trim_white_space(text));
}

// The first `limit` scalar values of `text` (valid UTF-8), and whether there were more.
std::pair<std::string, bool> first_scalars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < limit) {
    (void)rt::decode_utf8_at(text, pos);
    ++count;
  }
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

struct IdentityClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> nickname;
};

std::optional<Json> decoded_part(std::string_view part) {
  auto bytes = rt::base64_decode_string(part, rt::kBase64UrlNoPad);
  if (!bytes) return std::nullopt;
  auto value = rt::parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<IdentityClaims> claims_of(const Json& payload) {
  rt::ObjectReader r(payload, "struct IdentityClaims");
  IdentityClaims c;
  c.sub = r.required<std::string>("sub");
  c.email = r.maybe<std::string>("email");
  c.name = r.maybe<std::string>("name");
  c.nickname = r.maybe<std::string>("nickname");
  if (!r.ok()) return std::nullopt;
  return c;
}

// The label of a token that is not a test user's, from its claims.
std::string oidc_label(const IdentityClaims& c) {
  if (const auto& given = c.name ? c.name : c.nickname) {
    auto t = trimmed(*given);
    if (!t.empty()) return t;
  }
  if (c.email)
    if (auto local = local_part_email(*c.email)) return *local;
  const auto sub = trimmed(c.sub);
  if (auto bar = sub.find('|'); bar != std::string::npos) {
    auto after = trimmed(std::string_view(sub).substr(bar + 1));
    if (auto local = local_part_email(after)) return *local;
    if (!after.empty() && after.size() <= 32) return after;
  }
  if (auto local = local_part_email(sub)) return *local;
  auto [head, more] = first_scalars(sub, 26);
  return more ? head + "\u2026" : head;
}

}  // namespace

Locations Locations::of_process() {
  Locations where;
  if (const char* v = std::getenv(kPathVariable); v != nullptr && rt::is_valid_utf8(v)) where.variable = v;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) where.resource_dir = exe.parent_path().parent_path() / "share" / "vantrel";
  where.source_dir = VANTREL_UI_SOURCE_DIR;
  return where;
}

rt::Result<DevAccountsFile> load_file(const Locations& where) {
  fs::path path;
  if (where.variable) {
    path = *where.variable;
  } else if (where.resource_dir && is_file(*where.resource_dir / kFileName)) {
    path = *where.resource_dir / kFileName;
  } else if (is_file(where.source_dir / kFileName)) {
    path = where.source_dir / kFileName;
  } else {
    return rt::fail(std::string(kNotFound));
  }
  auto text = read_whole(path);
  if (!text) return rt::fail("read " + path.string() + ": " + text.error().message());
  auto file = parse_file(*text);
  if (!file) return rt::fail("parse dev_test_accounts.json: " + file.error().logged());
  return file;
}

rt::Result<std::string> jwt_for_account_id(const Locations& where, std::string_view id) {
  auto file = load_file(where);
  if (!file) return std::unexpected(std::move(file.error()));
  for (const auto& record : file->accounts)
    if (record.id == id) return record.jwt;
  return rt::fail("unknown dev account id: " + std::string(id));
}

std::optional<std::string> local_part_email(std::string_view text) {
  auto t = rt::trim_white_space(text);
  auto at = t.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto local = trimmed(t.substr(0, at));
  if (local.empty()) return std::nullopt;
  return local;
}

std::optional<ResolvedDisplay> resolve_display_for_jwt(
    const Locations& where, std::string_view jwt,
    const std::function<std::optional<std::string>()>& saved_profile_name) {
  auto last = jwt.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = jwt.rfind('.', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  auto header = decoded_part(jwt.substr(0, before));
  if (!header || !header->contains("alg") || !(*header)["alg"].is_string()) return std::nullopt;
  auto payload = decoded_part(jwt.substr(before + 1, last - before - 1));
  if (!payload) return std::nullopt;
  auto claims = claims_of(*payload);
  if (!claims) return std::nullopt;

  ResolvedDisplay out;
  out.subject = claims->sub;
  if (auto file = load_file(where)) {
    auto token = rt::trim_white_space(jwt);
    for (const auto& record : file->accounts)
      if (rt::trim_white_space(record.jwt) == token) {
        out.display_label = record.label;
        out.account_kind = "dev_test";
        return out;
      }
  }
  out.account_kind = "oidc";
  std::optional<std::string> saved = saved_profile_name ? saved_profile_name() : std::nullopt;
  out.display_label = saved ? *saved : oidc_label(*claims);
  return out;
}

}  // namespace vantrel_ui_commands::dev_accounts
