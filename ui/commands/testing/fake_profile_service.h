// An in-process ProfileService on a temporary Unix socket, scripted by the test: replies, error
// statuses with metadata, replies without their message, calls that never answer (past the
// client's time limits), streams that end, fail, stay open for pushed items or never send their
// headers, and a restart on the same socket.
//
//   FakeProfileService daemon;
//   ASSERT_TRUE(daemon.start());
//   ::setenv("VANTREL_DAEMON_SOCK", daemon.socket_path().c_str(), 1);
//   daemon.script("GetControlDns", Reply::message(reply));
//   daemon.script("GetProfile", Reply::error(grpc::StatusCode::NOT_FOUND, "no such profile", {{"k", "v"}}));
//
// Every method answers generically, so a method without a script answers UNIMPLEMENTED. Scripts of
// one method are used in order; the last one repeats. Thread-safe.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantrel_ui_commands::testing {

struct Reply {
  enum class End {
    Finish,  // finish with `status` after the items
    Hang,    // stay open after the items (a unary call never answers); pushed items follow
  };
  std::vector<std::string> items;  // encoded messages, in order
  grpc::Status status = grpc::Status::OK;
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;
  End end = End::Finish;
  bool send_headers = true;  // false: nothing at all is sent until the client gives up

  static Reply message(const google::protobuf::Message& m);
  static Reply error(grpc::StatusCode code, std::string message,
                     std::vector<std::pair<std::string, std::string>> trailing = {});
  // An OK unary reply without its message.
  static Reply empty();
  // A call that never answers.
  static Reply silent();
  // A stream of `items`, then `end` (with `status` when it finishes).
  static Reply stream(const std::vector<const google::protobuf::Message*>& items, End end = End::Finish,
                      grpc::Status status = grpc::Status::OK);
};

class FakeProfileService {
 public:
  FakeProfileService();
  ~FakeProfileService();
  FakeProfileService(const FakeProfileService&) = delete;
  FakeProfileService& operator=(const FakeProfileService&) = delete;

  // Serves on socket_path(); false when the server could not start.
  bool start();
  // Ends the server at once: open calls are cancelled. start() serves again on the same path.
  void stop();
  const std::filesystem::path& socket_path() const { return socket_; }

  void script(const std::string& method, Reply reply);
  // Requests received by `method`, encoded, in arrival order.
  std::vector<std::string> requests(const std::string& method) const;
  std::size_t calls(const std::string& method) const;
  // The trace headers ("traceparent", "tracestate", "trace_id") each call of `method` carried, in
  // arrival order; a header the call did not carry is absent from its map.
  std::vector<std::map<std::string, std::string>> trace_headers(const std::string& method) const;
  // Waits until `method` received `count` calls (real time); true when it did.
  bool wait_for_calls(const std::string& method, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Open streams of `method` (those whose script hangs after its items).
  std::size_t open_streams(const std::string& method) const;
  bool wait_for_open_streams(const std::string& method, std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends `item` on every open stream of `method`.
  void push(const std::string& method, const google::protobuf::Message& item);
  // Finishes every open stream of `method` with `status`.
  void end_streams(const std::string& method, grpc::Status status = grpc::Status::OK);

  class Reactor;
  struct ReactorDelete {
    void operator()(Reactor* r) const;
  };

 private:
  friend class Reactor;
  struct Service;
  Reply next_reply(const std::string& method, std::string request);
  void note_trace_headers(const std::string& method,
                          const std::multimap<grpc::string_ref, grpc::string_ref>& md);
  void opened(const std::string& method, Reactor* reactor);
  void closed(Reactor* reactor);

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::recursive_mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, bool> used_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> trace_headers_;
  std::map<std::string, std::set<Reactor*>> open_;
  std::vector<std::unique_ptr<Reactor, ReactorDelete>> finished_;
};

}  // namespace vantrel_ui_commands::testing
