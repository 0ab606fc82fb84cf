#include "daemon/executor/app_fingerprint/asar.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

using nlohmann::json;

std::optional<std::vector<std::uint8_t>> read_vec(const ReadAt& f, std::uint64_t offset, std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    auto got = f.read_at(std::span(out).subspan(done), offset + done);
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

bool is_json_space(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::span<const std::uint8_t> skip_bom(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return b.subspan(3);
  return b;
}

// Counts nesting only; fails past the depth cap. Used before a manifest is parsed whole, so that
// nothing deeper than the cap is ever built.
struct DepthCheck : nlohmann::json_sax<json> {
  std::size_t depth = 0;
  bool too_deep = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool enter() {
    if (++depth > kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
};

// One archived entry of the top level, as far as the reader cares.
struct RawEntry {
  std::optional<std::uint64_t> size;
  std::optional<std::string> offset;
  bool unpacked = false;
  bool link = false;
  bool files = false;

  // The manifest's (offset, size) in the file data, or why it cannot be read.
  std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string_view> file_span() const;
};

// Reads the archive header's JSON without building it: only the top-level "files" object's
// "package.json" and "product.json" entries are kept, every other value is parsed and skipped.
class HeaderReader final : public nlohmann::json_sax<json> {
 public:
  bool wrong_shape = false;
  bool done = false;      // the top-level value is complete
  bool trailing = false;  // a parse error after it
  bool files_seen = false;
  std::optional<RawEntry> package, product;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override {
    bool_value_ = v;
    return value(Kind::Bool);
  }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return value(Kind::Other);
    unsigned_value_ = static_cast<std::uint64_t>(v);
    return value(Kind::Unsigned);
  }
  bool number_unsigned(number_unsigned_t v) override {
    unsigned_value_ = v;
    return value(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& s) override {
    string_value_ = std::move(s);
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    auto& top = stack_.back();
    top.key = std::move(k);
    if (top.role == Role::Entry) {
      for (const char* field : {"size", "offset", "unpacked", "link", "files"}) {
        if (top.key == field) {
          if (std::find(top.fields.begin(), top.fields.end(), top.key) != top.fields.end()) return fail();
          top.fields.push_back(top.key);
        }
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (done) trailing = true;
    return false;
  }

 private:
  enum class Role { Top, Files, Entry, Skip };
  enum class Kind { Null, Bool, Unsigned, String, Other, Container };
  struct Frame {
    Role role;
    bool object;
    std::string key;
    std::vector<std::string> fields;
    RawEntry entry;
    std::optional<RawEntry>* target = nullptr;
  };

  bool fail() {
    wrong_shape = true;
    return false;
  }

  // What the value about to be read stands for in its container, and whether it may be a container.
  Role role_of_next(bool object, Kind kind, bool* ok) {
    *ok = true;
    if (stack_.empty()) {
      *ok = kind == Kind::Container && object;
      return Role::Top;
    }
    auto& top = stack_.back();
    if (!top.object || top.role == Role::Skip) return Role::Skip;
    if (top.role == Role::Top && top.key == "files") {
      *ok = kind == Kind::Container && object;
      return Role::Files;
    }
    if (top.role == Role::Files && (top.key == "package.json" || top.key == "product.json")) {
      *ok = kind == Kind::Container && object;
      return Role::Entry;
    }
    return Role::Skip;
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) return fail();
    bool ok = true;
    Role role = Role::Skip;
    if (!stack_.empty() && stack_.back().role == Role::Entry) {
      // Only "link" and "files" may hold containers; either counts as present.
      auto& top = stack_.back();
      if (top.key == "link") {
        top.entry.link = true;
      } else if (top.key == "files") {
        top.entry.files = true;
      } else if (top.key == "size" || top.key == "offset" || top.key == "unpacked") {
        return fail();
      }
    } else {
      role = role_of_next(object, Kind::Container, &ok);
      if (!ok) return fail();
    }
    Frame f{role, object, {}, {}, {}, nullptr};
    if (role == Role::Files) files_seen = true, package.reset(), product.reset();
    if (role == Role::Entry) f.target = stack_.back().key == "package.json" ? &package : &product;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.role == Role::Entry) *f.target = f.entry;
    if (stack_.empty()) done = true;
    return true;
  }

  bool value(Kind kind) {
    bool ok = true;
    if (stack_.empty()) return fail();  // the top level must be an object
    auto& top = stack_.back();
    if (top.role == Role::Entry) {
      auto& e = top.entry;
      if (top.key == "size") {
        if (kind == Kind::Null) return true;
        if (kind != Kind::Unsigned) return fail();
        e.size = unsigned_value_;
      } else if (top.key == "offset") {
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return fail();
        e.offset = std::move(string_value_);
      } else if (top.key == "unpacked") {
        if (kind == Kind::Null) return true;
        if (kind != Kind::Bool) return fail();
        e.unpacked = bool_value_;
      } else if (top.key == "link") {
        e.link = kind != Kind::Null;
      } else if (top.key == "files") {
        e.files = kind != Kind::Null;
      }
      return true;
    }
    role_of_next(top.object, kind, &ok);
    return ok ? true : fail();
  }

  std::vector<Frame> stack_;
  bool bool_value_ = false;
  std::uint64_t unsigned_value_ = 0;
  std::string string_value_;
};

std::variant<std::pair<std::uint64_t, std::uint64_t>, std::string_view> RawEntry::file_span() const {
  const RawEntry& e = *this;
  if (e.files) return std::string_view("manifest is a directory");
  if (e.link) return std::string_view("manifest is a link");
  if (e.unpacked) return std::string_view("manifest is unpacked");
  if (!e.offset) return std::string_view("manifest has no offset");
  const std::string& o = *e.offset;
  if (o.empty() || !std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string_view("manifest offset is not a decimal number");
  }
  std::uint64_t offset = 0;
  auto [end, ec] = std::from_chars(o.data(), o.data() + o.size(), offset);
  if (ec != std::errc{} || end != o.data() + o.size())
    return std::string_view("manifest offset out of range");
  if (!e.size) return std::string_view("manifest has no size");
  if (*e.size > kMaxManifestBytes) return std::string_view("manifest over the cap");
  return std::pair{offset, *e.size};
}

std::variant<std::string, std::string_view> declared(const json& v) {
  if (!v.is_string()) return std::string_view("declared name is not a string");
  const auto& s = v.get_ref<const std::string&>();
  bool usable = !s.empty() && s.size() <= kMaxDeclaredName && vantrel_runtime::is_valid_utf8(s);
  for (std::size_t pos = 0; usable && pos < s.size();) {
    char32_t c = vantrel_runtime::decode_utf8_at(s, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) usable = false;
  }
  if (!usable) return std::string_view("declared name is not a usable name");
  return s;
}

FileFacts from_identity(std::variant<Fingerprint, std::string_view> id) {
  if (auto* f = std::get_if<Fingerprint>(&id)) return Fingerprints{{std::move(*f)}};
  return NotApplicable{std::get<std::string_view>(id)};
}

FileFacts read_archive(const ReadAt& f, std::uint64_t len, const std::vector<std::uint8_t>& probe) {
  const std::uint64_t header = le32(probe, 4), payload = le32(probe, 8), json_len = le32(probe, 12);
  if (payload + 4 > header || json_len + 4 > payload) return NotApplicable{"inconsistent asar header sizes"};
  if (json_len > kMaxArchiveHeaderJson) return NotApplicable{"asar header over the cap"};
  if (8 + header > len) return NotApplicable{"asar header past the end of the file"};
  auto text = read_vec(f, 16, json_len);
  if (!text) return NotApplicable{"read failed"};
  HeaderReader reader;
  const bool parsed =
      json::sax_parse(text->begin(), text->end(), &reader, nlohmann::json::input_format_t::json, true);
  if (!parsed) {
    if (reader.trailing) return NotApplicable{"trailing bytes after the asar header"};
    return NotApplicable{"asar header is not the expected JSON"};
  }
  if (!reader.files_seen) return NotApplicable{"asar header is not the expected JSON"};
  const auto& entry = reader.product ? reader.product : reader.package;
  if (!entry) return NotApplicable{"asar has no top-level manifest"};
  auto span = entry->file_span();
  if (auto* why = std::get_if<std::string_view>(&span)) return NotApplicable{*why};
  auto [offset, size] = std::get<std::pair<std::uint64_t, std::uint64_t>>(span);
  const std::uint64_t data = 8 + header;
  if (offset > UINT64_MAX - data || data + offset > UINT64_MAX - size || data + offset + size > len) {
    return NotApplicable{"manifest past the end of the file"};
  }
  auto bytes = read_vec(f, data + offset, size);
  if (!bytes) return NotApplicable{"read failed"};
  return from_identity(manifest_identity(*bytes));
}

}  // namespace

std::variant<Fingerprint, std::string_view> manifest_identity(std::span<const std::uint8_t> manifest) {
  auto bytes = skip_bom(manifest);
  DepthCheck depth;
  if (!json::sax_parse(bytes.begin(), bytes.end(), &depth, nlohmann::json::input_format_t::json, true)) {
    return std::string_view("manifest is not JSON");
  }
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return std::string_view("manifest is not JSON");
  if (!doc.is_object()) return std::string_view("manifest is not a JSON object");
  const bool product_style = doc.contains("applicationName");
  const char* name_key = product_style ? "applicationName" : "name";
  const char* product_key = product_style ? "nameShort" : "productName";
  auto n = doc.find(name_key);
  if (n == doc.end()) return std::string_view("manifest declares no name");
  auto name = declared(*n);
  if (auto* why = std::get_if<std::string_view>(&name)) return *why;
  std::optional<std::string> product;
  if (auto p = doc.find(product_key); p != doc.end()) {
    auto d = declared(*p);
    if (auto* why = std::get_if<std::string_view>(&d)) return *why;
    product = std::get<std::string>(std::move(d));
  }
  return Fingerprint::electron_package(
      std::get<std::string>(std::move(name)), std::move(product),
      product_style ? ManifestStyle::ProductJson : ManifestStyle::PackageJson);
}

FileFacts AppPackageReader::read(const ReadAt& f, std::uint64_t len) {
  if (len == 0) return NotApplicable{kNotAppPackage};
  auto probe = read_vec(f, 0, std::min<std::uint64_t>(len, 64));
  if (!probe) return NotApplicable{"read failed"};
  if (len >= 16 && le32(*probe, 0) == 4) return read_archive(f, len, *probe);
  auto rest = skip_bom(*probe);
  auto first = std::find_if_not(rest.begin(), rest.end(), is_json_space);
  if (first == rest.end() || *first != '{') return NotApplicable{kNotAppPackage};
  if (len > kMaxManifestBytes) return NotApplicable{"manifest over the cap"};
  auto whole = read_vec(f, 0, len);
  if (!whole) return NotApplicable{"read failed"};
  return from_identity(manifest_identity(*whole));
}

}  // namespace vantrel_daemon_executor::app_fingerprint
