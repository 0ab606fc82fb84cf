#include "tests/fakes/cloud/control.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "shared/runtime/base64.h"

namespace vantrel_test::fake_cloud {

namespace {

using Json = nlohmann::json;

struct Failure {
  std::string text;
};

const google::protobuf::MethodDescriptor& method_of(const Json& cmd) {
  if (!cmd.contains("method") || !cmd["method"].is_string()) throw Failure{"a \"method\" is needed"};
  const auto* m = FakeCloud::find_method(cmd["method"].get<std::string>());
  if (!m) throw Failure{"no such method: " + cmd["method"].get<std::string>()};
  return *m;
}

std::unique_ptr<google::protobuf::Message> message_from(const Json& value,
                                                        const google::protobuf::Descriptor& type) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  auto status = google::protobuf::util::JsonStringToMessage(value.dump(), m.get());
  if (!status.ok()) throw Failure{"not a " + type.full_name() + ": " + std::string(status.message())};
  return m;
}

Json message_json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, options);
  auto doc = Json::parse(out, nullptr, false);
  return doc.is_discarded() ? Json() : doc;
}

Headers headers_from(const Json& value) {
  Headers out;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it)
      out.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  return out;
}

std::optional<milliseconds> hint_of(const Json& v) {
  if (v.is_object() && v.contains("hint_ms")) return milliseconds(v["hint_ms"].get<std::int64_t>());
  return std::nullopt;
}

grpc::StatusCode code_of(const Json& v, grpc::StatusCode fallback) {
  if (v.is_object() && v.contains("code")) return static_cast<grpc::StatusCode>(v["code"].get<int>());
  return fallback;
}

Action action_from(const Json& a, const google::protobuf::MethodDescriptor& method) {
  if (!a.is_object()) throw Failure{"an action is an object"};
  if (a.contains("reply")) return reply(*message_from(a["reply"], *method.output_type()));
  if (a.contains("empty")) return empty_reply();
  if (a.contains("status") || a.contains("status_after_headers")) {
    const bool after = a.contains("status_after_headers");
    const Json& s = after ? a["status_after_headers"] : a["status"];
    auto code = code_of(s, grpc::StatusCode::UNKNOWN);
    std::string message = s.value("message", "");
    Headers trailers = headers_from(s.value("trailers", Json::object()));
    return after ? status_after_headers(code, message, trailers) : status(code, message, trailers);
  }
  if (a.contains("busy")) return busy(hint_of(a["busy"]), code_of(a["busy"], grpc::StatusCode::UNAVAILABLE));
  if (a.contains("too_many_active")) return too_many_active(hint_of(a["too_many_active"]));
  if (a.contains("hang")) return hang();
  if (a.contains("delay_ms"))
    return delay(milliseconds(a["delay_ms"].get<std::int64_t>()),
                 a.contains("then") ? action_from(a["then"], method) : model());
  if (a.contains("ok_without_message")) return ok_without_message();
  if (a.contains("garbage")) {
    auto bytes = vantrel_runtime::base64_decode_string(a["garbage"].get<std::string>());
    if (!bytes) throw Failure{"garbage is base64"};
    return garbage(*bytes);
  }
  if (a.contains("oversized")) return oversized(a["oversized"].get<std::size_t>());
  if (a.contains("apply_then_lose")) {
    const Json& l = a["apply_then_lose"];
    return apply_then_lose(code_of(l, grpc::StatusCode::UNAVAILABLE),
                           l.is_object() ? l.value("message", "the connection to the client was lost")
                                         : "the connection to the client was lost");
  }
  if (a.contains("reset")) return reset_stream();
  if (a.contains("model")) return model();
  throw Failure{"unknown action " + a.dump()};
}

Json call_json(const RecordedCall& c) {
  Json metadata = Json::array();
  for (const auto& [k, v] : c.metadata) metadata.push_back(Json::array({k, v}));
  Json out = {{"method", c.method},
              {"metadata", metadata},
              {"account", c.account},
              {"answered_status", c.answered_status},
              {"trailers_only", c.trailers_only},
              {"cancelled", c.cancelled},
              {"closed", c.closed}};
  out["request"] = c.request ? message_json(*c.request) : Json();
  if (!c.decode_error.empty()) out["decode_error"] = c.decode_error;
  return out;
}

milliseconds timeout_of(const Json& cmd) {
  return milliseconds(cmd.value("timeout_ms", 10'000));
}

Json run(FakeCloud& cloud, const Json& cmd) {
  const std::string name = cmd.value("cmd", "");
  if (name == "script") {
    const auto& m = method_of(cmd);
    Action action = action_from(cmd.value("action", Json()), m);
    cloud.script_times(m.service()->name() + "/" + m.name(), cmd.value("times", 1), action);
    return {{"ok", true}};
  }
  if (name == "clear") {
    cloud.clear_scripts();
    return {{"ok", true}};
  }
  if (name == "calls") {
    Json calls = Json::array();
    auto log = cmd.contains("method") ? cloud.calls(cmd["method"].get<std::string>()) : cloud.calls();
    for (const auto& c : log) calls.push_back(call_json(c));
    return {{"ok", true}, {"calls", calls}};
  }
  if (name == "wait_calls") {
    const auto& m = method_of(cmd);
    bool ok =
        cloud.wait_for_calls(m.service()->name() + "/" + m.name(), cmd.value("count", 1), timeout_of(cmd));
    return {{"ok", ok}};
  }
  if (name == "wait_streams") {
    const auto& m = method_of(cmd);
    bool ok = cloud.wait_for_open_streams(m.service()->name() + "/" + m.name(), cmd.value("count", 1),
                                          timeout_of(cmd));
    return {{"ok", ok}};
  }
  if (name == "push") {
    const auto& m = method_of(cmd);
    auto item = message_from(cmd.value("item", Json::object()), *m.output_type());
    cloud.push(m.service()->name() + "/" + m.name(), *item, cmd.value("account", ""));
    return {{"ok", true}};
  }
  if (name == "end") {
    const auto& m = method_of(cmd);
    cloud.end_streams(m.service()->name() + "/" + m.name(), code_of(cmd, grpc::StatusCode::OK),
                      cmd.value("message", ""), headers_from(cmd.value("trailers", Json::object())));
    return {{"ok", true}};
  }
  if (name == "token") {
    std::optional<std::int64_t> exp;
    if (cmd.contains("exp")) exp = cmd["exp"].get<std::int64_t>();
    return {{"ok", true}, {"token", make_test_token(cmd.value("iss", ""), cmd.value("sub", ""), exp)}};
  }
  if (name == "grant") {
    cloud.with_account(cmd.value("account", ""), [&](Account& a) {
      a.grant(cmd.value("profile_id", ""), cmd.value("token", ""), cmd.value("kind", 1),
              cmd.value("duration_seconds", std::uint64_t{0}));
    });
    return {{"ok", true}};
  }
  if (name == "put_profile" || name == "put_block_list") {
    const bool list = name == "put_block_list";
    auto m = message_from(cmd.value(list ? "block_list" : "profile", Json::object()),
                          list ? *pb::BlockList::descriptor() : *pb::Profile::descriptor());
    auto revision = cloud.with_account(cmd.value("account", ""), [&](Account& a) {
      return list ? a.put_block_list(static_cast<pb::BlockList&>(*m))
                  : a.put_profile(static_cast<pb::Profile&>(*m));
    });
    return {{"ok", true}, {"revision", revision}};
  }
  if (name == "restore_history") {
    cloud.with_account(cmd.value("account", ""),
                       [&](Account& a) { a.restore_history(cmd.value("history_id", "")); });
    return {{"ok", true}};
  }
  if (name == "uploads") {
    Json out = Json::array();
    for (const auto& u : cloud.uploads()) {
      Json headers = Json::array();
      for (const auto& [k, v] : u.headers) headers.push_back(Json::array({k, v}));
      out.push_back({{"headers", headers}, {"body", vantrel_runtime::base64_encode(u.body)}});
    }
    return {{"ok", true}, {"uploads", out}};
  }
  if (name == "offline") {
    if (!cmd.contains("token") || !cmd["token"].is_string()) throw Failure{"offline needs a \"token\""};
    cloud.set_offline(cmd["token"].get<std::string>(), cmd.value("offline", true));
    return {{"ok", true}};
  }
  if (name == "unreachable") {
    cloud.set_unreachable(cmd.value("unreachable", true));
    return {{"ok", true}};
  }
  throw Failure{"unknown command \"" + name + "\""};
}

}  // namespace

std::string run_control_command(FakeCloud& cloud, const std::string& line) {
  auto cmd = Json::parse(line, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object())
    return Json{{"ok", false}, {"error", "not a JSON object"}}.dump();
  try {
    return run(cloud, cmd).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Failure& f) {
    return Json{{"ok", false}, {"error", f.text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace vantrel_test::fake_cloud
