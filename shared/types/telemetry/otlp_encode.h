// Field encoders shared by the OTLP span and log-record serialisers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry::otlp {

// Writes the low `bytes` bytes of `v`, most significant first (16 for a trace id, 8 for a span id).
void put_id(std::string* out, u128 v, int bytes);
// Strings are made valid UTF-8, as protobuf requires.
void put_value(opentelemetry::proto::common::v1::AnyValue* out, const AttrValue& v);
void put_attrs(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* out,
               const std::vector<Attr>& attrs);
// Nanoseconds since the epoch; 0 for a time before it.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t);

}  // namespace vantrel_types::telemetry::otlp
