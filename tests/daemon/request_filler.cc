#include "tests/daemon/request_filler.h"

#include <google/protobuf/message.h>

#include <limits>
#include <memory>

#include "daemon/server/testing/raw_call.h"
#include "profile_service.pb.h"

namespace vantrel_tests {

namespace gp = google::protobuf;

std::vector<const gp::MethodDescriptor*> profile_service_methods() {
  const auto* service =
      vantrel_daemon_protobuf::ProfileResponse::descriptor()->file()->FindServiceByName("ProfileService");
  std::vector<const gp::MethodDescriptor*> out;
  for (int i = 0; service && i < service->method_count(); ++i) out.push_back(service->method(i));
  return out;
}

namespace {

bool secret_name(const std::string& name) {
  for (const char* word : {"password", "token", "jwt", "text", "secret", "credential"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

void fill(gp::Message& m, const std::string& sentinel, int variant, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (const auto* oneof = f->real_containing_oneof()) {
      if (oneof->field(variant % oneof->field_count()) != f) continue;
    }
    const bool secret = secret_name(f->name());
    using T = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case T::CPPTYPE_STRING: {
        std::string v = secret ? sentinel : (f->type() == T::TYPE_BYTES ? std::string(32, '\x01') : "x");
        if (f->is_repeated())
          r->AddString(&m, f, v);
        else
          r->SetString(&m, f, v);
        break;
      }
      case T::CPPTYPE_MESSAGE:
        if (depth >= 4 || f->is_map()) break;
        fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), sentinel, variant,
             depth + 1);
        break;
      case T::CPPTYPE_BOOL:
        if (!f->is_repeated()) r->SetBool(&m, f, true);
        break;
      case T::CPPTYPE_UINT32:
        if (!f->is_repeated()) r->SetUInt32(&m, f, 60);
        break;
      case T::CPPTYPE_UINT64:
        if (!f->is_repeated()) r->SetUInt64(&m, f, 60);
        break;
      case T::CPPTYPE_INT32:
        if (!f->is_repeated()) r->SetInt32(&m, f, 1);
        break;
      case T::CPPTYPE_INT64:
        if (!f->is_repeated()) r->SetInt64(&m, f, 1);
        break;
      case T::CPPTYPE_ENUM:
        if (!f->is_repeated() && f->enum_type()->value_count() > 1)
          r->SetEnum(&m, f, f->enum_type()->value(1));
        break;
      default:
        break;
    }
  }
}

template <class T>
T pick(RequestShape::Number n, T plain) {
  if (n == RequestShape::Largest) return std::numeric_limits<T>::max();
  if (n == RequestShape::Smallest) return std::numeric_limits<T>::min();
  return plain;
}

void shape(gp::Message& m, const RequestShape& s, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (const auto* oneof = f->real_containing_oneof()) {
      if (oneof->field(0) != f) continue;
    }
    using T = gp::FieldDescriptor;
    const int count = f->is_repeated() ? (f->cpp_type() == T::CPPTYPE_MESSAGE ? 1 : s.entries) : 1;
    for (int k = 0; k < count; ++k) {
      switch (f->cpp_type()) {
        case T::CPPTYPE_STRING: {
          const std::string& v = depth <= 1 ? s.text : std::string("x");
          f->is_repeated() ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case T::CPPTYPE_MESSAGE:
          if (depth >= 4 || f->is_map()) break;
          shape(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), s, depth + 1);
          break;
        case T::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case T::CPPTYPE_UINT32: {
          const auto v = pick<std::uint32_t>(s.number, 60);
          f->is_repeated() ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
          break;
        }
        case T::CPPTYPE_UINT64: {
          const auto v = pick<std::uint64_t>(s.number, 60);
          f->is_repeated() ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
          break;
        }
        case T::CPPTYPE_INT32: {
          const auto v = pick<std::int32_t>(s.number, 1);
          f->is_repeated() ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
          break;
        }
        case T::CPPTYPE_INT64: {
          const auto v = pick<std::int64_t>(s.number, 1);
          f->is_repeated() ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
          break;
        }
        case T::CPPTYPE_DOUBLE: {
          const double v = s.number == RequestShape::Plain     ? 1.5
                           : s.number == RequestShape::Largest ? std::numeric_limits<double>::infinity()
                                                               : std::numeric_limits<double>::quiet_NaN();
          f->is_repeated() ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
          break;
        }
        case T::CPPTYPE_ENUM:
          f->is_repeated() ? r->AddEnumValue(&m, f, s.enum_value) : r->SetEnumValue(&m, f, s.enum_value);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace

std::string shaped_request(const gp::Descriptor& type, const RequestShape& s) {
  std::unique_ptr<gp::Message> m(gp::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  shape(*m, s, 0);
  return m->SerializeAsString();
}

std::string filled_request(const gp::Descriptor& type, const std::string& sentinel, int variant) {
  std::unique_ptr<gp::Message> m(gp::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  fill(*m, sentinel, variant, 0);
  return m->SerializeAsString();
}

std::string random_bytes(std::mt19937_64& rng, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::string out(len(rng), '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

grpc::Status call_raw(const std::shared_ptr<grpc::Channel>& channel, const gp::MethodDescriptor* method,
                      const std::string& bytes, std::chrono::milliseconds deadline) {
  vantrel_daemon_server::testing::RawOptions options;
  options.deadline = deadline;
  options.max_messages = 2;
  auto path = "/" + method->service()->full_name() + "/" + method->name();
  return vantrel_daemon_server::testing::raw_call(channel, path, {bytes}, options).status;
}

}  // namespace vantrel_tests
