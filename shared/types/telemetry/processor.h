// The span-processor chain between the trace sink and the exporter.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "shared/types/telemetry/export_pipeline.h"
#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry {

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // `parent` is invalid for a root.
  virtual void on_start(const SpanContext& /*parent*/, const SpanContext& /*ctx*/,
                        const std::vector<Attr>& /*attrs*/) {}
  virtual void on_end(SpanRecord span) = 0;
  virtual bool force_flush(std::chrono::milliseconds timeout) = 0;
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

template <>
struct pipeline::RecordEntry<SpanProcessor> {
  using Record = SpanRecord;
  static void send(SpanProcessor& p, SpanRecord span) { p.on_end(std::move(span)); }
  template <class Base>
  class Taking : public Base {
   public:
    using Base::Base;
    void on_end(SpanRecord span) final { take(std::move(span)); }
    virtual void take(SpanRecord span) = 0;
  };
};

}  // namespace vantrel_types::telemetry
