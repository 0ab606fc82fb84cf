#include "shared/types/telemetry/text_line.h"

#include <ctime>

namespace vantrel_types::logging {
namespace {

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  return false;
}

// The text with control characters escaped, quoted when asked.
void append_text(std::string& out, std::string_view s, bool quote) {
  const std::string clean = sanitize_utf8(s);
  if (quote) out.push_back('"');
  for (unsigned char c : clean) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      case '\\':
        out += quote ? "\\\\" : "\\";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (quote) out.push_back('"');
}

void append_local_time(std::string& out, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  const auto n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  out.append(buf, n);
}

class TextLineSink final : public Sink {
 public:
  TextLineSink(Filter filter, LineWriter writer, std::string component, std::vector<std::string> quiet,
               TextLines lines)
      : filter_(std::move(filter)),
        writer_(std::move(writer)),
        component_(std::move(component)),
        quiet_(std::move(quiet)),
        lines_(lines) {}

  bool enabled(Level level, std::string_view target, bool, std::string_view) const override {
    for (const auto& q : quiet_)
      if (target.starts_with(q)) return false;
    return filter_.enabled(level, target);
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_event(const Event& event) override {
    if (lines_ == TextLines::Notices && !event.notice && event.level < Level::Error &&
        !filter_.names(event.target))
      return;
    thread_local std::string buf;
    buf.clear();
    format_event_text(buf, event, component_);
    writer_(buf);
    if (buf.capacity() > 1 << 16) buf = std::string();
  }

 private:
  Filter filter_;
  LineWriter writer_;
  std::string component_;
  std::vector<std::string> quiet_;
  TextLines lines_;
};

}  // namespace

void format_event_text(std::string& out, const Event& event, std::string_view component) {
  append_local_time(out, event.time);
  out.push_back(' ');
  const std::string_view level = level_name(event.level);
  out += level;
  for (std::size_t i = level.size(); i < 5; ++i) out.push_back(' ');
  out.push_back(' ');
  out += component;
  out += ": ";
  append_text(out, event.message, false);
  bool first = true;
  for (const auto& f : event.fields) {
    if (f.key == "message") continue;
    out += first ? "  " : " ";
    first = false;
    out += f.key;
    out.push_back('=');
    if (const auto* s = std::get_if<std::string>(&f.value)) {
      append_text(out, *s, needs_quotes(*s));
    } else {
      append_json_value(out, f.value);
    }
  }
  out.push_back('\n');
}

TextLines text_lines_for(const Filter& filter) {
  return filter.default_threshold() < static_cast<std::uint8_t>(Level::Info) ? TextLines::Every
                                                                             : TextLines::Notices;
}

std::unique_ptr<Sink> make_text_line_sink(Filter filter, LineWriter writer, std::string component,
                                          std::vector<std::string> quiet_targets, TextLines lines) {
  return std::make_unique<TextLineSink>(std::move(filter), std::move(writer), std::move(component),
                                        std::move(quiet_targets), lines);
}

}  // namespace vantrel_types::logging
