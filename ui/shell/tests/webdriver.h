// A small WebDriver client for one session of `vantrel --automation` under WebKitWebDriver, for the
// tests that drive the real window.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shared/runtime/base64.h"

namespace vantrel_ui_shell::testing {

// Its waits only end a wait for what will not come: a loaded machine may need much of them.
class Driver {
 public:
  using json = nlohmann::json;

  explicit Driver(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(180, 0); }

  bool wait_up() {
    for (int i = 0; i < 600; ++i) {
      if (http_.Get("/status")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string start(const std::string& binary) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    auto r = http_.Post("/session", caps.dump(), "application/json");
    if (!r) return "driver unreachable";
    auto v = json::parse(r->body, nullptr, false);
    if (!v.contains("value") || !v["value"].contains("sessionId")) return r->body;
    base_ = "/session/" + v["value"]["sessionId"].get<std::string>();
    // Scripts may wait as long as wait_for allows (WebDriver's default ends them after 30 s).
    post("/timeouts", {{"script", 150000}});
    return "";
  }
  ~Driver() {
    if (!base_.empty()) http_.Delete(base_);
  }

  json post(const std::string& path, const json& body) {
    auto r = http_.Post(base_ + path, body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false).value("value", json()) : json("no answer");
  }
  // Runs an async script whose last argument is the callback.
  json run(const std::string& script) {
    return post("/execute/async", {{"script", script}, {"args", json::array()}});
  }
  // Waits until the script's expression is truthy; its last value.
  json wait_for(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return run(
        "const done = arguments[arguments.length - 1]; const end = Date.now() + " +
        std::to_string(limit.count() * 1000) + "; const poll = () => { let v; try { v = (" + expression +
        "); } catch (e) { v = undefined; } if (v || Date.now() > end) done(v === undefined ? null : v); "
        "else setTimeout(poll, 50); }; poll();");
  }
  std::string element(const std::string& css) {
    auto v = post("/element", {{"using", "css selector"}, {"value", css}});
    for (auto& [k, id] : v.items())
      if (k.starts_with("element-")) return id.get<std::string>();
    return "";
  }
  // Clicks the element as a user would, once it stands still, until the click reaches it. On a
  // loaded machine the page may still be laying out what came before (an entry check's answer, a
  // field that appears) when the driver clicks, and the click lands beside the element; a guard in
  // the page sees where each click lands and stops one that missed, so it changes nothing.
  bool click(const std::string& css) {
    const std::string target = json(css).dump();
    for (int attempt = 0; attempt < 10; ++attempt) {
      // The element may appear only once the page has rendered what came before; it is clicked once
      // it kept its place for three frames.
      auto ready =
          run("const done = arguments[arguments.length - 1]; const end = Date.now() + 60000; "
              "let last = '', same = 0; const look = () => { const e = document.querySelector(" +
              target +
              "); const r = e && e.getBoundingClientRect(); const now = r ? [r.x, r.y, r.width, "
              "r.height].join() : ''; same = now && now === last ? same + 1 : 0; last = now; "
              "if (same >= 3) { e.scrollIntoView({block: 'center'}); requestAnimationFrame(() => "
              "done(true)); } else if (Date.now() > end) done(false); else "
              "requestAnimationFrame(look); }; look();");
      if (ready != true) return false;
      run("const done = arguments[arguments.length - 1]; const e = document.querySelector(" + target +
          "); window.__click = 'none'; if (window.__clickGuard) window.removeEventListener('click', "
          "window.__clickGuard, true); window.__clickGuard = (ev) => { const hit = e && "
          "(e.contains(ev.target) "
          "|| [...(e.labels || [])].some((l) => l.contains(ev.target))); window.__click = hit ? 'hit' : "
          "'missed'; if (!hit) { ev.preventDefault(); ev.stopImmediatePropagation(); } "
          "window.removeEventListener('click', window.__clickGuard, true); window.__clickGuard = null; }; "
          "window.addEventListener('click', window.__clickGuard, true); done(null);");
      auto id = element(css);
      if (id.empty()) continue;
      auto answer = post("/element/" + id + "/click", json::object());
      auto landed = run("const done = arguments[arguments.length - 1]; done(window.__click);");
      if (landed == "hit") return true;
      std::fprintf(stderr, "click on %s did not reach it (%s): %s\n", css.c_str(), landed.dump().c_str(),
                   answer.dump().c_str());
    }
    return false;
  }
  // Types `text` over what the field holds, as keys (End, a Backspace per character held, then the
  // text), so the page hears every change: WebDriver's own clear empties the field without an input
  // event, and a re-render of the page then puts the old value back. Until the field holds `text`.
  // The field is looked up afresh for each attempt: a re-render (an entry check's answer, say) may
  // have replaced the element an earlier attempt typed into.
  bool type(const std::string& css, const std::string& text) {
    const std::string field = "document.querySelector(" + json(css).dump() + ")";
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (wait_for("!!" + field) != true) return false;
      auto id = element(css);
      if (id.empty()) continue;
      auto held = property(id, "value");
      if (!held.is_string()) continue;  // replaced in between
      std::string keys = "\uE010";      // End
      for (std::size_t i = 0; i < held.get<std::string>().size(); ++i) keys += "\uE003";  // Backspace
      auto typed = post("/element/" + id + "/value", {{"text", keys + text}});
      // The page has had its frame to answer the keys (the limit only ends a wait for a field that
      // lost them; the next attempt types again).
      if (wait_for(field + " && " + field + ".value === " + json(text).dump(), std::chrono::seconds(3)) ==
          true)
        return true;
      std::fprintf(stderr, "typing into %s: the driver answered %s, the field holds %s\n", css.c_str(),
                   typed.dump().c_str(),
                   wait_for(field + " && " + field + ".value", std::chrono::seconds(1)).dump().c_str());
    }
    return false;
  }
  json property(const std::string& element_id, const std::string& name) {
    auto r = http_.Get(base_ + "/element/" + element_id + "/property/" + name);
    return r ? json::parse(r->body, nullptr, false).value("value", json()) : json();
  }
  // Sets a field's whole value at once, as one input event (typing into a number field that the page
  // re-renders between the clear and the keys can keep part of the old value).
  bool set_value(const std::string& css, const std::string& text) {
    // The field may appear only once the page has rendered the click before.
    if (wait_for("!!document.querySelector(" + json(css).dump() + ")") != true) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto v = run("const done = arguments[arguments.length - 1]; const e = document.querySelector(" +
                   json(css).dump() + "); if (!e) { done(false); } else { e.value = " + json(text).dump() +
                   "; e.dispatchEvent(new Event('input', {bubbles: true})); "
                   "requestAnimationFrame(() => done(e.value === " +
                   json(text).dump() + ")); }");
      if (v == true) return true;
    }
    return false;
  }
  void go(const std::string& hash) {
    run("const done = arguments[arguments.length - 1]; location.hash = " + json(hash).dump() +
        "; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
  }
  bool screenshot(const std::filesystem::path& path) {
    auto r = http_.Get(base_ + "/screenshot");
    if (!r) return false;
    auto png = vantrel_runtime::base64_decode(json::parse(r->body)["value"].get<std::string>());
    if (!png) return false;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    return true;
  }

 private:
  httplib::Client http_;
  std::string base_;
};

// The command's answer to a harmless call: "" when it has a body here, else the not-found text.
inline std::string missing_body(Driver& d, const std::string& name, const nlohmann::json& args) {
  auto v = d.run("const done = arguments[arguments.length - 1]; window.vantrel.invoke(" +
                 nlohmann::json(name).dump() + ", " + args.dump() +
                 ").then(() => done(''), (e) => done(String(e)));");
  std::string text = v.is_string() ? v.get<std::string>() : "";
  return text == "Command " + name + " not found" ? text : "";
}

}  // namespace vantrel_ui_shell::testing
