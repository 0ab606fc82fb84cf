#include "shared/types/telemetry/span_timing.h"

#include <vector>

namespace vantrel_types::logging {
namespace {

// Odd, fixed per process, moves with the load address.
std::uint64_t process_salt() {
  static const int anchor = 0;
  auto addr = reinterpret_cast<std::uintptr_t>(&anchor);
  std::uint64_t v = static_cast<std::uint64_t>(addr);
  v = (v >> 35) | (v << (64 - 35));
  return v | 1;
}

std::string debug_unquoted(const FieldValue& v) {
  std::string s = field_value_text(v);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

class SpanTimingSink final : public Sink {
 public:
  explicit SpanTimingSink(Filter filter) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target, bool, std::string_view) const override {
    return filter_.enabled(level, target);
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_new_span(detail::SpanData& span) override {
    TraceIdVisitor v;
    for (const auto& f : span.fields) v.visit(f.key, f.value);
    auto rec = std::make_shared<detail::TimingRecord>();
    rec->legacy_trace_id = v.trace_id;
    if (v.error_type)
      rec->error_type = v.error_type;
    else if (v.error_seen)
      rec->error_type = "error";
    rec->start = span.start_mono;
    rec->start_wall = span.start_wall;
    std::lock_guard lock(span.mu);
    span.timing = std::move(rec);
  }

  void on_record(detail::SpanData& span, const Field& field) override {
    TraceIdVisitor v;
    v.visit(field.key, field.value);
    if (!v.found_anything()) return;
    std::lock_guard lock(span.mu);
    if (!span.timing) return;
    if (v.trace_id) span.timing->legacy_trace_id = v.trace_id;
    if (v.error_type)
      span.timing->error_type = v.error_type;
    else if (v.error_seen && !span.timing->error_type)
      span.timing->error_type = "error";
  }

  void on_close(detail::SpanData& span) override {
    std::shared_ptr<detail::TimingRecord> rec;
    {
      std::lock_guard lock(span.mu);
      rec = span.timing;
    }
    if (!rec) return;
    auto index = span.owner->index_of(this);
    auto elapsed = std::chrono::steady_clock::now() - rec->start;
    double dur_ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::optional<std::string> trace = rec->legacy_trace_id;
    const detail::SpanData* enabled_parent = nearest_enabled(span.parent.get(), index);
    for (const detail::SpanData* a = enabled_parent; !trace && a != nullptr;
         a = nearest_enabled(a->parent.get(), index)) {
      std::lock_guard lock(a->mu);
      if (a->timing && a->timing->legacy_trace_id) trace = a->timing->legacy_trace_id;
    }
    std::optional<std::string> error_type;
    if (rec->error_type) error_type = clean_error_type(*rec->error_type);
    std::uint64_t parent_id = enabled_parent ? enabled_parent->id : 0;

    std::vector<Field> fields;
    fields.reserve(8);
    fields.emplace_back("message", "span_close");
    fields.emplace_back("span_name", std::string_view(span.name));
    fields.emplace_back("dur_ms", dur_ms);
    if (auto start = unix_ms(rec->start_wall)) fields.emplace_back("start_unix_ms", *start);
    fields.emplace_back("span_id", static_cast<std::uint64_t>(span.id));
    fields.emplace_back("parent_id", parent_id);
    if (trace) fields.emplace_back("trace_id", std::string_view(*trace));
    if (error_type) fields.emplace_back("error_type", std::string_view(*error_type));
    emit_owned(Level::Info, "vantrel::span", "span_close", fields);
  }

 private:
  Filter filter_;
};

}  // namespace

void TraceIdVisitor::visit(std::string_view key, const FieldValue& value) {
  if (std::holds_alternative<Empty>(value)) return;
  bool is_text = std::holds_alternative<std::string>(value);
  if (key == "trace_id") {
    if (is_text)
      trace_id = std::get<std::string>(value);
    else if (!trace_id)
      trace_id = debug_unquoted(value);
  } else if (key == "error.type") {
    if (is_text)
      error_type = std::get<std::string>(value);
    else if (!error_type)
      error_type = debug_unquoted(value);
  } else if (key == "otel.status_code") {
    std::string s = is_text ? std::get<std::string>(value) : field_value_text(value);
    if (s.size() == 5) {
      bool eq = true;
      for (std::size_t i = 0; i < 5; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != "error"[i]) eq = false;
      }
      if (eq) error_seen = true;
    }
  }
}

bool is_error_kind_word(std::string_view w) {
  if (w.empty() || w.size() > 40) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  return true;
}

std::string clean_error_type(std::string_view text) {
  return is_error_kind_word(text) ? std::string(text) : std::string("error");
}

std::unique_ptr<Sink> make_span_timing_sink(Filter filter) {
  return std::make_unique<SpanTimingSink>(std::move(filter));
}

std::optional<std::pair<std::string, std::uint64_t>> current_legacy_trace() {
  SpanPtr current = current_span();
  if (!current) return std::nullopt;
  for (const detail::SpanData* s = current.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->timing && s->timing->legacy_trace_id)
      return std::make_pair(*s->timing->legacy_trace_id, current->id ^ process_salt());
  }
  return std::nullopt;
}

std::optional<double> unix_ms(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  if (us < 0) return std::nullopt;
  return static_cast<double>(us) / 1000.0;
}

}  // namespace vantrel_types::logging
