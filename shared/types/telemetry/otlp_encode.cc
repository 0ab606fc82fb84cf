#include "shared/types/telemetry/otlp_encode.h"

#include "shared/types/telemetry/json_line.h"

namespace vantrel_types::telemetry::otlp {

void put_id(std::string* out, u128 v, int bytes) {
  out->resize(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i)
    (*out)[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

void put_value(opentelemetry::proto::common::v1::AnyValue* out, const AttrValue& v) {
  if (auto* b = std::get_if<bool>(&v))
    out->set_bool_value(*b);
  else if (auto* i = std::get_if<std::int64_t>(&v))
    out->set_int_value(*i);
  else if (auto* d = std::get_if<double>(&v))
    out->set_double_value(*d);
  else
    out->set_string_value(logging::sanitize_utf8(std::get<std::string>(v)));
}

void put_attrs(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* out,
               const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(logging::sanitize_utf8(a.key));
    put_value(kv->mutable_value(), a.value);
  }
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace vantrel_types::telemetry::otlp
