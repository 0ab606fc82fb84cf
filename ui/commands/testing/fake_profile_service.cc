#include "ui/commands/testing/fake_profile_service.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/server_callback.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>

namespace vantrel_ui_commands::testing {
namespace {

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok())
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

Reply Reply::message(const google::protobuf::Message& m) {
  Reply r;
  r.items.push_back(m.SerializeAsString());
  return r;
}

Reply Reply::error(grpc::StatusCode code, std::string message,
                   std::vector<std::pair<std::string, std::string>> trailing) {
  Reply r;
  r.status = grpc::Status(code, std::move(message));
  r.trailing_metadata = std::move(trailing);
  return r;
}

Reply Reply::empty() {
  return Reply{};
}

Reply Reply::silent() {
  Reply r;
  r.send_headers = false;
  return r;
}

Reply Reply::stream(const std::vector<const google::protobuf::Message*>& items, End end,
                    grpc::Status status) {
  Reply r;
  for (const auto* m : items) r.items.push_back(m->SerializeAsString());
  r.end = end;
  r.status = std::move(status);
  return r;
}

// One call: reads the request, then plays its script.
class FakeProfileService::Reactor : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeProfileService* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
    const auto& path = ctx->method();
    name_ = path.substr(path.rfind('/') + 1);
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (read_done_) return;  // a second read (the client's half-close) is not asked for
    read_done_ = true;
    if (!ok) {
      finish_locked(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    owner_->note_trace_headers(name_, ctx_->client_metadata());
    reply_ = owner_->next_reply(name_, bytes_of(in_));
    if (!reply_.send_headers) return;  // silent until the client gives up
    for (const auto& [k, v] : reply_.initial_metadata) ctx_->AddInitialMetadata(k, v);
    queue_.assign(reply_.items.begin(), reply_.items.end());
    if (reply_.end == Reply::End::Hang) {
      owner_->opened(name_, this);
      if (queue_.empty()) StartSendInitialMetadata();
    } else {
      ending_ = reply_.status;
    }
    pump_locked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok && !ending_) ending_ = grpc::Status::CANCELLED;
    pump_locked();
  }

  void OnSendInitialMetadataDone(bool) override {}

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (!ending_) ending_ = grpc::Status::CANCELLED;
    queue_.clear();
    pump_locked();
  }

  // The reactor is not deleted here: a thread that has just called Finish may still be leaving a
  // method of it. The service frees its finished reactors when it is destroyed.
  void OnDone() override {
    { std::lock_guard lock(mutex_); }
    owner_->closed(this);
  }

  void enqueue(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (finished_ || ending_) return;
    queue_.push_back(std::move(bytes));
    pump_locked();
  }

  void end_with(grpc::Status status) {
    std::lock_guard lock(mutex_);
    if (!ending_) ending_ = std::move(status);
    pump_locked();
  }

 private:
  void pump_locked() {
    if (writing_ || finished_) return;
    if (!queue_.empty() && !cancelled_) {
      out_ = buffer_of(queue_.front());
      queue_.pop_front();
      writing_ = true;
      StartWrite(&out_);
      return;
    }
    if (ending_) finish_locked(*ending_);
  }

  void finish_locked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    for (const auto& [k, v] : reply_.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
    Finish(std::move(status));
  }

  FakeProfileService* owner_;
  grpc::GenericCallbackServerContext* ctx_;
  std::string name_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  Reply reply_;
  std::recursive_mutex mutex_;
  std::deque<std::string> queue_;
  std::optional<grpc::Status> ending_;
  bool read_done_ = false;
  bool writing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
};

void FakeProfileService::ReactorDelete::operator()(Reactor* r) const {
  delete r;
}

struct FakeProfileService::Service : grpc::CallbackGenericService {
  explicit Service(FakeProfileService* o) : owner(o) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(owner, ctx);
  }
  FakeProfileService* owner;
};

FakeProfileService::FakeProfileService() {
  char pattern[] = "/tmp/vantrel-fake-daemon-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socket_ = dir_ / "daemon.sock";
}

FakeProfileService::~FakeProfileService() {
  stop();
  finished_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool FakeProfileService::start() {
  if (server_) return true;
  service_ = std::make_unique<Service>(this);
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_.string(), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  return server_ != nullptr;
}

void FakeProfileService::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  service_.reset();
}

void FakeProfileService::script(const std::string& method, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[method].push_back(std::move(reply));
}

Reply FakeProfileService::next_reply(const std::string& method, std::string request) {
  std::lock_guard lock(mutex_);
  requests_[method].push_back(std::move(request));
  changed_.notify_all();
  auto& queue = scripts_[method];
  if (queue.empty()) return Reply::error(grpc::StatusCode::UNIMPLEMENTED, method + " is not scripted");
  // A script already played gives way to the next one; the last one repeats.
  auto& used = used_[method];
  if (used && queue.size() > 1) queue.pop_front();
  used = true;
  return queue.front();
}

void FakeProfileService::note_trace_headers(const std::string& method,
                                            const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::map<std::string, std::string> headers;
  for (const char* key : {"traceparent", "tracestate", "trace_id"}) {
    auto it = md.find(grpc::string_ref(key));
    if (it != md.end()) headers[key] = std::string(it->second.data(), it->second.size());
  }
  std::lock_guard lock(mutex_);
  trace_headers_[method].push_back(std::move(headers));
}

std::vector<std::map<std::string, std::string>> FakeProfileService::trace_headers(
    const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = trace_headers_.find(method);
  return it == trace_headers_.end() ? std::vector<std::map<std::string, std::string>>{} : it->second;
}

void FakeProfileService::opened(const std::string& method, Reactor* reactor) {
  std::lock_guard lock(mutex_);
  open_[method].insert(reactor);
  changed_.notify_all();
}

void FakeProfileService::closed(Reactor* reactor) {
  std::lock_guard lock(mutex_);
  for (auto& [_, set] : open_) set.erase(reactor);
  finished_.emplace_back(reactor);
  changed_.notify_all();
}

std::vector<std::string> FakeProfileService::requests(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(method);
  return it == requests_.end() ? std::vector<std::string>{} : it->second;
}

std::size_t FakeProfileService::calls(const std::string& method) const {
  return requests(method).size();
}

bool FakeProfileService::wait_for_calls(const std::string& method, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = requests_.find(method);
    return it != requests_.end() && it->second.size() >= count;
  });
}

std::size_t FakeProfileService::open_streams(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(method);
  return it == open_.end() ? 0 : it->second.size();
}

bool FakeProfileService::wait_for_open_streams(const std::string& method, std::size_t count,
                                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = open_.find(method);
    return it != open_.end() && it->second.size() >= count;
  });
}

void FakeProfileService::push(const std::string& method, const google::protobuf::Message& item) {
  std::lock_guard lock(mutex_);
  auto bytes = item.SerializeAsString();
  for (auto* reactor : open_[method]) reactor->enqueue(bytes);
}

void FakeProfileService::end_streams(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mutex_);
  auto streams = open_[method];
  for (auto* reactor : streams) reactor->end_with(status);
}

}  // namespace vantrel_ui_commands::testing
