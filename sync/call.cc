#include "sync/call.h"

#include <algorithm>

#include "shared/runtime/strict_json.h"

namespace vantrel_sync::call {

void Metadata::set(std::string key, std::string value) {
  remove(key);
  entries_.emplace_back(std::move(key), std::move(value));
}

void Metadata::add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Metadata::remove(std::string_view key) {
  std::erase_if(entries_, [key](const Entry& e) { return e.first == key; });
}

const std::string* Metadata::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

std::size_t Metadata::count(std::string_view key) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.first == key; }));
}

std::string_view code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND:
      return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED:
      return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL:
      return "Internal error";
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    default:
      return "Unknown error";
  }
}

std::string_view code_name(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "ok",        "cancelled",      "unknown",           "invalid_argument",   "deadline_exceeded",
      "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
      "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
      "data_loss", "unauthenticated"};
  const int n = static_cast<int>(code);
  if (n < 0 || n > 16) return "unknown";
  return kNames[n];
}

std::string render(const Status& status) {
  std::string out = "code: '";
  out += code_description(status.code);
  out += "'";
  if (!status.message.empty()) {
    out += ", message: ";
    out += vantrel_runtime::debug_quote(status.message);
  }
  return out;
}

}  // namespace vantrel_sync::call
