#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "platform/applications/applications.h"

namespace vantrel_platform::applications {
namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr std::size_t kMaxEntries = 20000;
constexpr int kMaxDepth = 8;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Undoes the string escapes of a desktop entry value (\s \n \t \r \\).
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      switch (c) {
        case 's':
          out += ' ';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          out += c;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

std::optional<std::string> read_entry(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

}  // namespace

std::optional<std::string> exec_program(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::nullopt;
  std::string out;
  if (v.front() == '"') {
    // Quoted: \" \` \$ \\ stand for the character.
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (c == '"') {
        if (out.empty()) return std::nullopt;
        return out;
      } else {
        out += c;
      }
    }
    return std::nullopt;  // no closing quote
  }
  for (char c : v) {
    if (c == ' ' || c == '\t') break;
    out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string resolve_program(std::string_view program, std::string_view search_path) {
  auto usable = [](const fs::path& p) -> std::string {
    std::error_code ec;
    auto real = fs::canonical(p, ec);
    if (ec || !fs::is_regular_file(real, ec)) return {};
    if (::access(real.c_str(), X_OK) != 0) return {};
    return real.string();
  };
  if (program.empty()) return {};
  if (program.front() == '/') return usable(fs::path(program));
  if (program.find('/') != std::string_view::npos) return {};  // relative paths name nothing sure
  std::size_t start = 0;
  while (start <= search_path.size()) {
    auto end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    auto dir = search_path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      if (auto r = usable(fs::path(dir) / program); !r.empty()) return r;
    }
    start = end + 1;
  }
  return {};
}

std::optional<DesktopApp> parse_entry(std::string_view text, std::string file_id,
                                      std::string_view search_path) {
  bool in_main = false;
  std::optional<std::string> name, exec, type, try_exec, mime_types;
  bool hidden = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = unescape_value(trim(line.substr(eq + 1)));
    // The first occurrence of a key counts.
    if (key == "Name" && !name)
      name = value;
    else if (key == "Exec" && !exec)
      exec = value;
    else if (key == "TryExec" && !try_exec)
      try_exec = value;
    else if (key == "Type" && !type)
      type = value;
    else if (key == "MimeType" && !mime_types)
      mime_types = value;
    else if (key == "Hidden")
      hidden = value == "true";
  }
  if (type != "Application" || hidden || !name || name->empty() || !exec) return std::nullopt;
  auto program = exec_program(*exec);
  if (!program) return std::nullopt;
  DesktopApp app;
  app.file_id = std::move(file_id);
  app.name = std::move(*name);
  app.exec = resolve_program(*program, search_path);
  if (mime_types) {
    // A list value: items end with ";" (the last one may not).
    std::string_view rest = *mime_types;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto item = trim(rest.substr(0, semi));
      if (!item.empty()) app.mime_types.emplace_back(item);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    }
  }
  return app;
}

std::vector<fs::path> application_dirs(const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::vector<fs::path> out;
  auto data_home = getenv("XDG_DATA_HOME");
  if (data_home && !data_home->empty() && data_home->front() == '/') {
    out.push_back(fs::path(*data_home) / "applications");
  } else if (auto home = getenv("HOME"); home && !home->empty() && home->front() == '/') {
    out.push_back(fs::path(*home) / ".local/share/applications");
  }
  std::string dirs = getenv("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string d = dirs.substr(start, end - start);
    if (!d.empty() && d.front() == '/') out.push_back(fs::path(d) / "applications");
    start = end + 1;
  }
  return out;
}

std::vector<DesktopApp> scan(const std::vector<fs::path>& dirs, std::string_view search_path) {
  std::vector<DesktopApp> out;
  std::set<std::string> seen;
  std::size_t looked = 0;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && looked < kMaxEntries; it.increment(ec)) {
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      const auto& p = it->path();
      if (p.extension() != ".desktop") continue;
      std::error_code sec;
      if (!it->is_regular_file(sec)) continue;
      ++looked;
      auto rel = p.lexically_relative(dir).string();
      rel.resize(rel.size() - std::string_view(".desktop").size());
      for (char& c : rel) {
        if (c == '/') c = '-';
      }
      if (seen.contains(rel)) continue;
      seen.insert(rel);  // an earlier folder's entry, even an unusable one, shadows later ones
      auto text = read_entry(p);
      if (!text) continue;
      if (auto app = parse_entry(*text, rel, search_path)) {
        app->entry = p;
        out.push_back(std::move(*app));
      }
    }
  }
  return out;
}

}  // namespace vantrel_platform::applications
