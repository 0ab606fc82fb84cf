// Log records built from arbitrary messages, targets and field values always encode to a request
// the collector can decode (protobuf strings stay valid UTF-8), and strict records pass the guard.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "shared/types/telemetry/logs.h"

using namespace vantrel_types;
using namespace vantrel_types::telemetry;

namespace {
struct Count final : logs::LogProcessor {
  std::vector<logs::LogRecord>* out;
  explicit Count(std::vector<logs::LogRecord>* o) : out(o) {}
  void emit(logs::LogRecord r) override { out->push_back(std::move(r)); }
  bool force_flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Fields separated by NUL: target, message, field key, field value, file.
  std::string_view parts[5];
  for (auto& p : parts) {
    auto z = input.find('\0');
    p = input.substr(0, z);
    input = z == std::string_view::npos ? std::string_view() : input.substr(z + 1);
  }
  std::string file(parts[4]);
  logging::Field fields[] = {{parts[2], parts[3]}, {"count", parts[3]}, {"kind", parts[3]}};
  logging::Event event{logging::Level::Warn,
                       parts[0],
                       parts[1],
                       fields,
                       file.empty() ? nullptr : file.c_str(),
                       7,
                       nullptr,
                       std::chrono::system_clock::now()};

  static const auto key = *policy::IdKey::parse(std::string(64, 'a'));
  std::vector<logs::LogRecord> guarded;
  logs::StrictLogGuard guard(std::make_unique<Count>(&guarded), key);
  std::vector<logs::LogRecord> all;
  for (bool strict : {false, true}) {
    auto rec = logs::record_for(event, strict);
    if (!rec) continue;
    all.push_back(*rec);
    if (strict) guard.emit(*rec);
  }
  if (!all.empty() && guard.refused() != 0) std::abort();  // the layer's strict form always passes

  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest back;
  if (!back.ParseFromString(logs::encode_logs({}, all))) std::abort();
  return 0;
}
