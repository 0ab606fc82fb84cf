// The parts every export chain (spans, log records) is made of: the exporter interface, a
// processor that hands calls on to the next one, the diagnostics gate in front of the batch, the
// batch processor with its per-batch gate check, and the OTLP/HTTP exporter. Each is written once
// over the processor interface and its record type.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/types/telemetry/batch.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/http_client.h"
#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry::pipeline {

// Sends batches somewhere; runs on the batch processor's export thread only.
template <class Record>
class Exporter {
 public:
  virtual ~Exporter() = default;
  // True when the collector accepted the batch; gives up after `limit` (kNoExportLimit: the
  // exporter's own time-out alone bounds it).
  virtual bool export_batch(std::vector<Record>& batch, std::chrono::milliseconds limit) = 0;
};

// How a record enters a processor of the interface `Processor`. Each interface specialises it
// next to its declaration with
//   using Record = ...;
//   static void send(Processor&, Record);   // hands a record to a processor
//   template <class Base> class Taking;     // a Base whose entry call ends in `take(Record)`
template <class Processor>
struct RecordEntry;

template <class Processor>
using RecordOf = typename RecordEntry<Processor>::Record;

// A processor that owns the next one in the chain; flush and shutdown go straight to it.
template <class Processor>
class Forwarding : public Processor {
 public:
  explicit Forwarding(std::unique_ptr<Processor> inner) : inner_(std::move(inner)) {}
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  bool force_flush(std::chrono::milliseconds t) override { return inner_->force_flush(t); }
  bool shutdown(std::chrono::milliseconds t) override { return inner_->shutdown(t); }

 protected:
  void pass(RecordOf<Processor> r) { RecordEntry<Processor>::send(*inner_, std::move(r)); }
  std::unique_ptr<Processor> inner_;
};

// Drops records while the diagnostics gate is closed (the cached answer; cheap on every record).
template <class Processor>
class Gated final : public RecordEntry<Processor>::template Taking<Forwarding<Processor>> {
  using Base = typename RecordEntry<Processor>::template Taking<Forwarding<Processor>>;

 public:
  Gated(std::unique_ptr<Processor> inner, std::shared_ptr<diagnostics::GateCheck> check)
      : Base(std::move(inner)), check_(std::move(check)) {}
  void take(RecordOf<Processor> r) override {
    if (check_->recently_open()) this->pass(std::move(r));
  }

 private:
  std::shared_ptr<diagnostics::GateCheck> check_;
};

// Queues records for the export thread. With a gate check, every batch gets a fresh check first:
// consent withdrawn while records waited in the queue means the batch is dropped (as a success;
// nothing retries).
template <class Processor>
class Batching final : public RecordEntry<Processor>::template Taking<Processor> {
  using Record = RecordOf<Processor>;

 public:
  Batching(BatchSettings settings, std::unique_ptr<Exporter<Record>> exporter,
           std::shared_ptr<diagnostics::GateCheck> check, const char* thread_name)
      : batch_(settings, exporter_fn(std::move(exporter), std::move(check)), thread_name) {}
  void take(Record r) override { batch_.push(std::move(r)); }
  bool force_flush(std::chrono::milliseconds t) override { return batch_.force_flush(t); }
  bool shutdown(std::chrono::milliseconds t) override { return batch_.shutdown(t); }

 private:
  static typename BatchProcessor<Record>::Exporter exporter_fn(
      std::unique_ptr<Exporter<Record>> exporter, std::shared_ptr<diagnostics::GateCheck> check) {
    std::shared_ptr<Exporter<Record>> shared = std::move(exporter);
    return [shared, check](std::vector<Record>& b, std::chrono::milliseconds limit) {
      if (check && !check->check_now()) return;
      shared->export_batch(b, limit);
    };
  }
  BatchProcessor<Record> batch_;
};

// POSTs each batch, serialised by `Encode` under the resource, as an OTLP/HTTP protobuf body.
template <class Record, std::string (*Encode)(const std::vector<Attr>&, const std::vector<Record>&)>
class OtlpHttpExporter final : public Exporter<Record> {
 public:
  OtlpHttpExporter(std::string endpoint, std::map<std::string, std::string> headers,
                   std::shared_ptr<HttpClient> client, std::vector<Attr> resource)
      : endpoint_(std::move(endpoint)),
        headers_(std::move(headers)),
        client_(std::move(client)),
        resource_(std::move(resource)) {}
  bool export_batch(std::vector<Record>& batch, std::chrono::milliseconds limit) override {
    auto status =
        client_->post(endpoint_, headers_, "application/x-protobuf", Encode(resource_, batch), limit);
    return status && *status >= 200 && *status < 300;
  }

 private:
  std::string endpoint_;
  std::map<std::string, std::string> headers_;
  std::shared_ptr<HttpClient> client_;
  std::vector<Attr> resource_;
};

}  // namespace vantrel_types::telemetry::pipeline
