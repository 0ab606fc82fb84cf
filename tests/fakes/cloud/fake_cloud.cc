#include "tests/fakes/cloud/fake_cloud.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "groups.pb.h"
#include "partners.pb.h"
#include "sync.pb.h"
#include "tests/fakes/cloud/disguise_model.h"
#include "tests/fakes/cloud/grpc_wire.h"

namespace vantrel_test::fake_cloud {

namespace {

constexpr std::string_view kPackage = "vantrel_daemon_protobuf.";
constexpr int kUnimplemented = 12;
constexpr int kUnauthenticated = 16;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr std::string_view kOfflineText = "fake cloud: this device is offline";
// The nesting budget of a request, as the daemon's for the cloud's answers (kCloudRecursionLimit):
// a sync write carries a profile more levels down than a daemon request does.
constexpr int kRequestRecursionLimit = 116;

std::string encode(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

// A valid message of exactly `total` bytes for any type: one unknown length-delimited field.
std::string padded_message(std::size_t total) {
  // Field 100000, wire type 2: a number no message of the schema uses.
  const std::uint64_t tag = (100000ull << 3) | 2;
  auto varint = [](std::uint64_t v) {
    std::string out;
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
  };
  const std::string t = varint(tag);
  std::size_t len = total > t.size() + 1 ? total - t.size() - 1 : 0;
  // The length's own varint takes more than one byte for larger payloads: shrink until it fits.
  while (len > 0 && t.size() + varint(len).size() + len > total) --len;
  std::string out = t + varint(len);
  out.append(len, '\0');
  return out;
}

}  // namespace

// ---- Actions

Action reply(const google::protobuf::Message& message, Headers headers, Headers trailers) {
  Action a;
  a.kind = Action::Kind::Reply;
  a.payload = encode(message);
  a.headers = std::move(headers);
  a.trailers = std::move(trailers);
  return a;
}
Action empty_reply() {
  Action a;
  a.kind = Action::Kind::Reply;
  return a;
}
Action status(grpc::StatusCode code, std::string message, Headers trailers) {
  Action a;
  a.kind = Action::Kind::Status;
  a.code = static_cast<int>(code);
  a.message = std::move(message);
  a.trailers = std::move(trailers);
  return a;
}
Action status_after_headers(grpc::StatusCode code, std::string message, Headers trailers) {
  Action a = status(code, std::move(message), std::move(trailers));
  a.kind = Action::Kind::StatusAfterHeaders;
  return a;
}
Action busy(std::optional<milliseconds> hint, grpc::StatusCode code) {
  Headers trailers;
  if (hint) trailers.emplace_back("retry-after-ms", std::to_string(hint->count()));
  return status(code, {}, std::move(trailers));
}
Action too_many_active(std::optional<milliseconds> hint) {
  Headers trailers;
  if (hint) trailers.emplace_back("retry-after-ms", std::to_string(hint->count()));
  return status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many active requests for the connection",
                std::move(trailers));
}
Action hang() {
  Action a;
  a.kind = Action::Kind::Hang;
  return a;
}
Action delay(milliseconds wait, Action then) {
  Action a;
  a.kind = Action::Kind::Delay;
  a.delay = wait;
  a.then = std::make_shared<Action>(std::move(then));
  return a;
}
Action held(std::shared_ptr<const std::atomic<bool>> release, Action then) {
  Action a;
  a.kind = Action::Kind::Held;
  a.release = std::move(release);
  a.then = std::make_shared<Action>(std::move(then));
  return a;
}
Action ok_without_message() {
  Action a;
  a.kind = Action::Kind::OkWithoutMessage;
  return a;
}
Action garbage(std::string bytes) {
  Action a;
  a.kind = Action::Kind::Garbage;
  a.payload = std::move(bytes);
  return a;
}
Action oversized(std::size_t bytes) {
  Action a;
  a.kind = Action::Kind::Oversized;
  a.size = bytes;
  return a;
}
Action apply_then_lose(grpc::StatusCode code, std::string message) {
  Action a;
  a.kind = Action::Kind::ApplyThenLose;
  a.code = static_cast<int>(code);
  a.message = std::move(message);
  return a;
}
Action reset_stream() {
  Action a;
  a.kind = Action::Kind::Reset;
  return a;
}
Action model() {
  return Action{};
}

// ---- RecordedCall

const std::string* RecordedCall::header(std::string_view name) const {
  for (const auto& [k, v] : metadata)
    if (k == name) return &v;
  return nullptr;
}

std::size_t RecordedCall::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(metadata.begin(), metadata.end(), [name](const Header& h) { return h.first == name; }));
}

// ---- FakeCloud

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : options_(std::move(options)) {
  install_models();
  install_social_models();
  Http2Server::Options server;
  server.port = options_.port;
  server.tls_cert_chain = options_.tls_cert_chain;
  server.tls_private_key = options_.tls_private_key;
  server_ =
      std::make_unique<Http2Server>(server, [this](std::shared_ptr<Exchange> ex) { handle(std::move(ex)); });
}

FakeCloud::~FakeCloud() {
  server_->stop();
}

std::uint16_t FakeCloud::port() const {
  return server_->port();
}

std::string FakeCloud::endpoint() const {
  return server_->tls() ? "https://localhost:" + std::to_string(port())
                        : "http://127.0.0.1:" + std::to_string(port());
}

std::string FakeCloud::method_key(std::string_view method) {
  if (method.starts_with('/')) method.remove_prefix(1);
  if (method.starts_with(kPackage)) method.remove_prefix(kPackage.size());
  return std::string(method);
}

const google::protobuf::MethodDescriptor* FakeCloud::find_method(std::string_view method) {
  std::string key = method_key(method);
  const auto slash = key.find('/');
  if (slash == std::string::npos) return nullptr;
  const std::string service = key.substr(0, slash);
  if (service != "SyncService" && service != "PartnerService" && service != "GroupService") return nullptr;
  // Touch each service's file so its descriptors are in the generated pool.
  (void)vantrel_daemon_protobuf::PullChangesRequest::descriptor();
  (void)vantrel_daemon_protobuf::VerifyApprovalTokenRequest::descriptor();
  (void)vantrel_daemon_protobuf::ListMyGroupsRequest::descriptor();
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
      std::string(kPackage) + service + "." + key.substr(slash + 1));
}

void FakeCloud::script(std::string_view method, Action action) {
  std::lock_guard lock(mutex_);
  scripts_[method_key(method)].push_back(std::move(action));
}

void FakeCloud::script_times(std::string_view method, int times, const Action& action) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_[method_key(method)].push_back(action);
}

void FakeCloud::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void FakeCloud::set_handler(std::string_view method, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[method_key(method)] = std::move(handler);
}

void FakeCloud::refuse_token(std::string token) {
  std::lock_guard lock(mutex_);
  refused_tokens_.push_back(std::move(token));
}

void FakeCloud::set_unreachable(bool unreachable) {
  server_->set_unreachable(unreachable);
}

void FakeCloud::set_offline(const std::string& token, bool offline) {
  std::lock_guard lock(mutex_);
  std::erase(offline_tokens_, token);
  if (!offline) return;
  offline_tokens_.push_back(token);
  server_->post([this, token] {
    std::vector<std::shared_ptr<Exchange>> targets;
    {
      std::lock_guard lock(mutex_);
      for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->token == token) {
          targets.push_back(it->exchange);
          it = streams_.erase(it);
        } else {
          ++it;
        }
      }
      changed_.notify_all();
    }
    for (auto& ex : targets)
      ex->send_trailers(grpc_wire::status_fields(kUnavailable, std::string(kOfflineText)));
  });
}

std::vector<RecordedCall> FakeCloud::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedCall> FakeCloud::calls(std::string_view method) const {
  const std::string key = method_key(method);
  std::lock_guard lock(mutex_);
  std::vector<RecordedCall> out;
  for (const auto& c : log_)
    if (c.method == key) out.push_back(c);
  return out;
}

bool FakeCloud::wait_for_calls(std::string_view method, std::size_t count, milliseconds timeout) const {
  const std::string key = method_key(method);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               log_.begin(), log_.end(), [&](const RecordedCall& c) { return c.method == key; })) >= count;
  });
}

bool FakeCloud::wait_for_closed(std::string_view method, milliseconds timeout) const {
  const std::string key = method_key(method);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::all_of(log_.begin(), log_.end(),
                       [&](const RecordedCall& c) { return c.method != key || c.closed; });
  });
}

std::vector<Upload> FakeCloud::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::size_t FakeCloud::open_streams(std::string_view method) const {
  const std::string key = method_key(method);
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const OpenStream& s) { return s.method == key; }));
}

bool FakeCloud::wait_for_open_streams(std::string_view method, std::size_t count,
                                      milliseconds timeout) const {
  const std::string key = method_key(method);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [&](const OpenStream& s) {
             return s.method == key;
           })) >= count;
  });
}

void FakeCloud::push(std::string_view method, const google::protobuf::Message& item,
                     const std::string& account) {
  const std::string key = method_key(method);
  std::string framed = grpc_wire::frame(encode(item));
  server_->post([this, key, account, framed] {
    std::vector<std::shared_ptr<Exchange>> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : streams_)
        if (s.method == key && (account.empty() || s.account == account)) targets.push_back(s.exchange);
    }
    for (auto& ex : targets) ex->send_data(framed);
  });
}

void FakeCloud::end_streams(std::string_view method, grpc::StatusCode code, std::string message,
                            Headers trailers) {
  const std::string key = method_key(method);
  server_->post([this, key, code, message, trailers] {
    std::vector<std::shared_ptr<Exchange>> targets;
    {
      std::lock_guard lock(mutex_);
      for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->method == key) {
          targets.push_back(it->exchange);
          it = streams_.erase(it);
        } else {
          ++it;
        }
      }
      changed_.notify_all();
    }
    for (auto& ex : targets)
      ex->send_trailers(grpc_wire::status_fields(static_cast<int>(code), message, trailers));
  });
}

// ---- Serving (on the server's thread)

void FakeCloud::handle(std::shared_ptr<Exchange> ex) {
  if (ex->path() == "/diagnostics/upload") return handle_upload(ex);
  const std::string* content_type = ex->header("content-type");
  if (!content_type || !content_type->starts_with("application/grpc")) {
    ex->respond({{":status", "415"}}, true);
    return;
  }
  RecordedCall call;
  call.path = ex->path();
  call.method = method_key(ex->path());
  call.metadata = ex->headers();
  call.at = std::chrono::steady_clock::now();
  if (const std::string* auth = ex->header("authorization")) call.account = account_of(*auth);

  const auto* method = find_method(ex->path());
  std::shared_ptr<google::protobuf::Message> request;
  if (method) {
    std::string error;
    auto frames = grpc_wire::parse_frames(ex->body(), &error);
    if (!frames || frames->size() != 1) {
      call.decode_error =
          frames ? "expected one request message, got " + std::to_string(frames->size()) : error;
    } else {
      request.reset(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
      // As deep as the daemon decodes the cloud's answers: a profile the daemon accepts travels.
      google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(frames->front().data()),
                                                static_cast<int>(frames->front().size()));
      in.SetRecursionLimit(kRequestRecursionLimit);
      if (!request->MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
        call.decode_error = "the request does not decode as " + method->input_type()->full_name();
        request.reset();
      }
    }
  }
  call.request = request;

  std::size_t index;
  Action action;
  {
    std::lock_guard lock(mutex_);
    index = log_.size();
    log_.push_back(call);
    auto it = scripts_.find(call.method);
    if (it != scripts_.end() && !it->second.empty()) {
      action = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
    changed_.notify_all();
  }
  ex->on_close([this, index, raw = ex.get()](std::uint32_t error_code) {
    std::lock_guard lock(mutex_);
    auto& entry = log_[index];
    entry.closed = true;
    if (error_code != 0 && !raw->finished()) entry.cancelled = true;
    std::erase_if(streams_, [raw](const OpenStream& s) { return s.exchange.get() == raw; });
    changed_.notify_all();
  });

  if (!method) {
    send_status(ex, index, kUnimplemented, "", {}, true);
    return;
  }
  if (!request) {
    send_status(ex, index, kInternal, "fake cloud: " + call.decode_error, {}, true);
    return;
  }
  bool offline = false;
  if (const std::string* auth = ex->header("authorization"); auth && auth->starts_with("Bearer ")) {
    std::lock_guard lock(mutex_);
    offline =
        std::find(offline_tokens_.begin(), offline_tokens_.end(), auth->substr(7)) != offline_tokens_.end();
  }
  if (offline) {
    send_status(ex, index, kUnavailable, std::string(kOfflineText), {}, true);
    return;
  }
  run(ex, index, action, request.get());
}

void FakeCloud::run(const std::shared_ptr<Exchange>& ex, std::size_t index, const Action& action,
                    const google::protobuf::Message* request) {
  using K = Action::Kind;
  switch (action.kind) {
    case K::Reply:
      return send_reply(ex, index, action.payload, action.headers, action.trailers);
    case K::Status:
      return send_status(ex, index, action.code, action.message, action.trailers, true);
    case K::StatusAfterHeaders:
      return send_status(ex, index, action.code, action.message, action.trailers, false);
    case K::Hang:
      return;
    case K::Delay: {
      auto then = action.then ? *action.then : Action{};
      std::shared_ptr<google::protobuf::Message> keep(request->New());
      keep->CopyFrom(*request);
      server_->after(action.delay, [this, ex, index, then, keep] {
        if (!ex->closed()) run(ex, index, then, keep.get());
      });
      return;
    }
    case K::Held: {
      std::shared_ptr<google::protobuf::Message> keep(request->New());
      keep->CopyFrom(*request);
      if (action.release->load()) return run(ex, index, action.then ? *action.then : Action{}, keep.get());
      server_->after(milliseconds(10), [this, ex, index, action, keep] {
        if (!ex->closed()) run(ex, index, action, keep.get());
      });
      return;
    }
    case K::OkWithoutMessage:
      ex->respond(grpc_wire::response_headers(options_.accept_encoding), false);
      ex->send_trailers(grpc_wire::status_fields(0, ""));
      break;
    case K::Garbage:
      ex->respond(grpc_wire::response_headers(options_.accept_encoding), false);
      ex->send_data(grpc_wire::frame(action.payload));
      ex->send_trailers(grpc_wire::status_fields(0, ""));
      break;
    case K::Oversized:
      ex->respond(grpc_wire::response_headers(options_.accept_encoding), false);
      ex->send_data(grpc_wire::frame(padded_message(action.size)));
      ex->send_trailers(grpc_wire::status_fields(0, ""));
      break;
    case K::ApplyThenLose:
      return answer_with_model(ex, index, request, true, &action);
    case K::Reset:
      ex->reset(NGHTTP2_INTERNAL_ERROR);
      break;
    case K::Model:
      return answer_with_model(ex, index, request, false, nullptr);
  }
  std::lock_guard lock(mutex_);
  if (action.kind != K::Reset) log_[index].answered_status = 0;
  changed_.notify_all();
}

void FakeCloud::answer_with_model(const std::shared_ptr<Exchange>& ex, std::size_t index,
                                  const google::protobuf::Message* request, bool lose_answer,
                                  const Action* lose) {
  Answer answer;
  std::string token;
  {
    std::lock_guard lock(mutex_);
    const RecordedCall& call = log_[index];
    auto handler = handlers_.find(call.method);
    const std::string* auth = ex->header("authorization");
    token = auth && auth->starts_with("Bearer ") ? auth->substr(7) : std::string();
    if (handler == handlers_.end()) {
      answer.kind = Answer::Kind::Status;
      answer.code = kUnimplemented;
      answer.message = "the fake cloud has no model of " + call.method + "; script an answer";
    } else if (call.account.empty() ||
               std::find(refused_tokens_.begin(), refused_tokens_.end(), token) != refused_tokens_.end()) {
      answer.kind = Answer::Kind::Status;
      answer.code = kUnauthenticated;
      answer.message = call.account.empty() ? "missing or unreadable bearer token" : "the token was refused";
    } else {
      CallContext ctx{call, *request, &accounts_[call.account]};
      answer = handler->second(ctx);
    }
  }
  if (lose_answer && lose) {
    send_status(ex, index, lose->code, lose->message, {}, true);
  } else {
    switch (answer.kind) {
      case Answer::Kind::Reply:
        send_reply(ex, index, answer.payload, {}, answer.trailers);
        break;
      case Answer::Kind::Status:
        send_status(ex, index, answer.code, answer.message, answer.trailers, true);
        break;
      case Answer::Kind::OpenStream: {
        ex->respond(grpc_wire::response_headers(options_.accept_encoding), false);
        std::lock_guard lock(mutex_);
        if (!ex->closed()) streams_.push_back(OpenStream{ex, log_[index].method, log_[index].account, token});
        changed_.notify_all();
        break;
      }
    }
  }
  if (answer.after) {
    std::lock_guard lock(mutex_);
    answer.after();
  }
}

void FakeCloud::send_reply(const std::shared_ptr<Exchange>& ex, std::size_t index, std::string payload,
                           const Headers& headers, const Headers& trailers) {
  ex->respond(grpc_wire::response_headers(options_.accept_encoding, headers), false);
  ex->send_data(grpc_wire::frame(payload));
  ex->send_trailers(grpc_wire::status_fields(0, "", trailers));
  std::lock_guard lock(mutex_);
  log_[index].answered_status = 0;
  changed_.notify_all();
}

void FakeCloud::send_status(const std::shared_ptr<Exchange>& ex, std::size_t index, int code,
                            const std::string& message, const Headers& trailers, bool trailers_only) {
  if (trailers_only) {
    Headers all = grpc_wire::response_headers("");
    auto fields = grpc_wire::status_fields(code, message, trailers);
    all.insert(all.end(), fields.begin(), fields.end());
    ex->respond(std::move(all), true);
  } else {
    ex->respond(grpc_wire::response_headers(options_.accept_encoding), false);
    ex->send_trailers(grpc_wire::status_fields(code, message, trailers));
  }
  std::lock_guard lock(mutex_);
  log_[index].answered_status = code;
  log_[index].trailers_only = trailers_only;
  changed_.notify_all();
}

void FakeCloud::handle_upload(const std::shared_ptr<Exchange>& ex) {
  if (ex->method() != "POST") {
    ex->respond({{":status", "405"}}, true);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    uploads_.push_back(Upload{ex->headers(), ex->body()});
    changed_.notify_all();
  }
  ex->respond({{":status", std::to_string(options_.upload_status)}, {"content-length", "0"}}, true);
}

// ---- The models

void FakeCloud::install_models() {
  auto reply_with = [](const google::protobuf::Message& m) {
    Answer a;
    a.kind = Answer::Kind::Reply;
    a.payload = encode(m);
    return a;
  };
  auto open_stream = [](CallContext&) {
    Answer a;
    a.kind = Answer::Kind::OpenStream;
    return a;
  };
  handlers_["SyncService/PullChanges"] = [reply_with](CallContext& ctx) {
    return reply_with(
        fake_cloud::pull(*ctx.account, static_cast<const pb::PullChangesRequest&>(ctx.request)));
  };
  handlers_["SyncService/PushChanges"] = [this, reply_with](CallContext& ctx) {
    const auto& request = static_cast<const pb::PushChangesRequest&>(ctx.request);
    bool changed = false;
    Answer a = reply_with(fake_cloud::push(*ctx.account, request, &changed));
    if (changed) {
      // The doorbell of the account's devices (the fake's lock is held when this runs).
      pb::SyncAccountUpdated ring;
      ring.set_head_revision(ctx.account->head);
      ring.set_origin_device_id(request.device_id());
      std::string framed = grpc_wire::frame(encode(ring));
      const std::string account = ctx.call.account;
      a.after = [this, framed, account] {
        for (const auto& s : streams_)
          if (s.method == "SyncService/WatchSyncUpdates" && s.account == account)
            s.exchange->send_data(framed);
      };
    }
    return a;
  };
  handlers_["SyncService/WatchSyncUpdates"] = open_stream;
  handlers_["SyncService/WatchSignals"] = open_stream;
  handlers_["PartnerService/WatchPartnerEvents"] = open_stream;
  handlers_["GroupService/WatchGroupEvents"] = open_stream;
  handlers_["PartnerService/VerifyApprovalToken"] = [reply_with](CallContext& ctx) {
    return reply_with(
        fake_cloud::verify(*ctx.account, static_cast<const pb::VerifyApprovalTokenRequest&>(ctx.request)));
  };
  handlers_["PartnerService/ClaimUnlockApproval"] = [reply_with](CallContext& ctx) {
    pb::ClaimUnlockApprovalResponse out;
    if (!ctx.account->claims.empty()) {
      out = ctx.account->claims.front();
      ctx.account->claims.pop_front();
    }
    return reply_with(out);
  };
  // The vault: keys by device id, the first registration told that no vault exists yet, enrollment
  // requests and their approvals.
  auto refuse = [](grpc::StatusCode code, std::string message) {
    Answer a;
    a.kind = Answer::Kind::Status;
    a.code = static_cast<int>(code);
    a.message = std::move(message);
    return a;
  };
  handlers_["SyncService/RegisterDeviceKey"] = [reply_with, refuse](CallContext& ctx) {
    const auto& q = static_cast<const pb::RegisterDeviceKeyRequest&>(ctx.request);
    auto& devices = ctx.account->vault_devices;
    auto it = devices.find(q.device_id());
    if (it != devices.end() && !it->second.public_key.empty() && it->second.public_key != q.public_key())
      return refuse(grpc::StatusCode::FAILED_PRECONDITION,
                    "this device id already registered a different public key");
    devices[q.device_id()].public_key = q.public_key();
    pb::RegisterDeviceKeyResponse out;
    out.set_vault_exists(ctx.account->vault_exists);
    ctx.account->vault_exists = true;
    return reply_with(out);
  };
  handlers_["SyncService/FetchWrappedVaultKey"] = [reply_with](CallContext& ctx) {
    const auto& q = static_cast<const pb::FetchWrappedVaultKeyRequest&>(ctx.request);
    pb::FetchWrappedVaultKeyResponse out;
    auto& devices = ctx.account->vault_devices;
    if (auto it = devices.find(q.device_id()); it != devices.end()) {
      out.set_available(!it->second.wrapped_vault_key.empty());
      out.set_wrapped_vault_key(it->second.wrapped_vault_key);
      out.set_status(static_cast<pb::VaultEnrollmentStatus>(it->second.status));
    }
    return reply_with(out);
  };
  handlers_["SyncService/RequestVaultEnrollment"] = [reply_with](CallContext& ctx) {
    const auto& q = static_cast<const pb::RequestVaultEnrollmentRequest&>(ctx.request);
    auto& device = ctx.account->vault_devices[q.device_id()];
    if (q.reopen() || device.status == pb::VAULT_ENROLLMENT_STATUS_UNSPECIFIED) {
      device.status = pb::VAULT_ENROLLMENT_STATUS_PENDING;
      device.requested_at_ms =
          1'700'000'000'000 + static_cast<std::int64_t>(ctx.account->vault_devices.size());
    }
    return reply_with(pb::RequestVaultEnrollmentResponse());
  };
  handlers_["SyncService/ListVaultEnrollments"] = [reply_with](CallContext& ctx) {
    pb::ListVaultEnrollmentsResponse out;
    for (const auto& [id, device] : ctx.account->vault_devices) {
      if (device.status != pb::VAULT_ENROLLMENT_STATUS_PENDING) continue;
      auto* e = out.add_enrollments();
      e->set_device_id(id);
      e->set_device_name(device.name);
      e->set_platform(device.platform);
      e->set_public_key(device.listed_public_key.value_or(device.public_key));
      e->set_requested_at_ms(device.requested_at_ms);
      e->set_key_fingerprint(device.listed_fingerprint);
    }
    return reply_with(out);
  };
  handlers_["SyncService/ApproveVaultEnrollment"] = [reply_with](CallContext& ctx) {
    const auto& q = static_cast<const pb::ApproveVaultEnrollmentRequest&>(ctx.request);
    ctx.account->approve_enrollment(q.device_id(), q.wrapped_vault_key());
    return reply_with(pb::ApproveVaultEnrollmentResponse());
  };
  handlers_["SyncService/DenyVaultEnrollment"] = [reply_with](CallContext& ctx) {
    const auto& q = static_cast<const pb::DenyVaultEnrollmentRequest&>(ctx.request);
    ctx.account->vault_devices[q.device_id()].status = pb::VAULT_ENROLLMENT_STATUS_DENIED;
    return reply_with(pb::DenyVaultEnrollmentResponse());
  };
  handlers_["SyncService/ListUserDevices"] = [reply_with](CallContext& ctx) {
    pb::ListUserDevicesResponse out;
    for (const auto& [id, device] : ctx.account->vault_devices) {
      auto* d = out.add_devices();
      d->set_device_id(id);
      d->set_device_name(device.name);
      d->set_platform(device.platform);
      d->set_device_kind("daemon");
      d->set_public_key(device.public_key);
    }
    return reply_with(out);
  };
  handlers_["PartnerService/ReportDisguiseAttempt"] = report_disguise_attempt;
}

}  // namespace vantrel_test::fake_cloud
