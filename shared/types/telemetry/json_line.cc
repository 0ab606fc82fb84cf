#include "shared/types/telemetry/json_line.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::logging {
namespace {

class LineSink final : public Sink {
 public:
  LineSink(Filter filter, LineWriter writer) : filter_(std::move(filter)), writer_(std::move(writer)) {}

  bool enabled(Level level, std::string_view target, bool, std::string_view) const override {
    return filter_.enabled(level, target);
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_event(const Event& event) override {
    // A buffer of this call: libraries still log from static destructors at exit, after the main
    // thread's thread_local objects are gone, and a thread_local buffer would then be written freed.
    std::string buf;
    buf.reserve(256);
    format_event_line(buf, event);
    if (event.parent != nullptr) {
      if (auto ids = telemetry::ids_for(event.parent)) {
        while (!buf.empty() && buf.back() == '\n') buf.pop_back();
        if (!buf.empty() && buf.back() == '}') {
          buf.pop_back();
          buf += ",\"otel_trace_id\":\"";
          buf += ids->first;
          buf += "\",\"otel_span_id\":\"";
          buf += ids->second;
          buf += "\"}";
        }
        buf += '\n';
      }
    }
    writer_(buf);
  }

 private:
  Filter filter_;
  LineWriter writer_;
};

}  // namespace

void append_json_value(std::string& out, const FieldValue& v) {
  struct V {
    std::string& out;
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const {
      if (!std::isfinite(d)) {
        append_json_string(out, std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf"));
        return;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      // Shortest form that reads back the same.
      for (int prec = 1; prec < 17; ++prec) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", prec, d);
        if (std::strtod(shorter, nullptr) == d) {
          std::snprintf(buf, sizeof buf, "%s", shorter);
          break;
        }
      }
      out += buf;
      if (out.find_first_of(".eE", out.size() - std::char_traits<char>::length(buf)) == std::string::npos)
        out += ".0";
    }
    void operator()(const std::string& s) const { append_json_string(out, s); }
    void operator()(Empty) const { out += "null"; }
  };
  std::visit(V{out}, v);
}

void append_rfc3339_micros(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[27];
  auto put = [&buf](int pos, long v, int digits) {
    for (int k = digits - 1; k >= 0; --k, v /= 10) buf[pos + k] = static_cast<char>('0' + v % 10);
  };
  long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) year = 0;
  put(0, year, 4);
  buf[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  buf[7] = '-';
  put(8, tm.tm_mday, 2);
  buf[10] = 'T';
  put(11, tm.tm_hour, 2);
  buf[13] = ':';
  put(14, tm.tm_min, 2);
  buf[16] = ':';
  put(17, tm.tm_sec, 2);
  buf[19] = '.';
  put(20, frac, 6);
  buf[26] = 'Z';
  out.append(buf, sizeof buf);
}

void format_event_line(std::string& out, const Event& event) {
  out += "{\"timestamp\":\"";
  append_rfc3339_micros(out, event.time);
  out += "\",\"level\":\"";
  out += level_name(event.level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  for (const auto& f : event.fields) {
    if (f.key == "message") continue;
    out.push_back(',');
    append_json_string(out, f.key);
    out.push_back(':');
    append_json_value(out, f.value);
  }
  out += "},\"target\":";
  append_json_string(out, event.target);
  if (event.file != nullptr) {
    out += ",\"filename\":";
    append_json_string(out, event.file);
  }
  if (event.line != 0) {
    out += ",\"line_number\":";
    out += std::to_string(event.line);
  }
  out += "}\n";
}

void write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::unique_ptr<Sink> make_line_sink(Filter filter, LineWriter writer) {
  return std::make_unique<LineSink>(std::move(filter), std::move(writer));
}

}  // namespace vantrel_types::logging
