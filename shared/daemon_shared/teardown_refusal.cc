#include "shared/daemon_shared/teardown_refusal.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "platform/paths/paths.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::teardown_refusal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "vantrel_daemon_shared::teardown_refusal";

// The daemon's profile store below a data folder.
constexpr std::string_view kStoreName = "profiles.json";

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::int64_t> signed_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// `Unreadable`: the store, or a folder on its way, may not be read by this user; a refusal unless
// the store is another account's.
enum class Verdict { Allow, Refuse, Unreadable };

bool denied(int err) {
  return err == EACCES || err == EPERM;
}

// "2 h 5 min", "45 min", "3 days 4 h": a span rounded up to whole minutes.
std::string span_text(double seconds) {
  auto minutes = static_cast<std::int64_t>(seconds / 60.0);
  if (static_cast<double>(minutes) * 60.0 < seconds) ++minutes;
  if (minutes < 1) minutes = 1;
  const std::int64_t days = minutes / 1440, hours = minutes % 1440 / 60, rest = minutes % 60;
  std::string out;
  if (days > 0) out = std::to_string(days) + (days == 1 ? " day" : " days");
  if (hours > 0) out += (out.empty() ? "" : " ") + std::to_string(hours) + " h";
  if (rest > 0 && days == 0) out += (out.empty() ? "" : " ") + std::to_string(rest) + " min";
  return out;
}

// The profile as the refusal names it: its name in quotes.
std::string profile_words(const json& profile) {
  auto name = profile.find("name");
  if (name != profile.end() && name->is_string() && !name->get<std::string>().empty() &&
      vantrel_runtime::is_valid_utf8(name->get<std::string>()))
    return "\u201c" + name->get<std::string>() + "\u201d";
  return "A profile without a name";
}

// The end of a lock as the clock on the wall shows it: "21:47" today, "00:18 on Wed 15 Nov" later.
std::string clock_time(const std::tm& at, const std::tm& now) {
  char text[48];
  const bool today = at.tm_year == now.tm_year && at.tm_yday == now.tm_yday;
  if (std::strftime(text, sizeof text, today ? "%H:%M" : "%H:%M on %a %-d %b", &at) == 0) return "?";
  return text;
}

// How a lock that time does not lift ends.
std::string ended_by(const std::string& type) {
  if (type == "password") return "until its password is entered in Vantrel";
  if (type == "random_text") return "until its random text is typed in Vantrel";
  if (type == "code") return "until its unlock code is entered in Vantrel";
  if (type == "hold") return "until its unlock button is held down in Vantrel";
  if (type == "restart") return "until this computer restarts";
  return "by a kind of lock this check does not know, so it counts as locked";
}

// One profile's lock: refuse while in force or when it cannot be read; `why` says which and until
// when.
Verdict judge_lock(const json& profile, const Inputs& in, std::string& why) {
  if (!profile.is_object()) return Verdict::Allow;
  auto lock = profile.find("lock");
  if (lock == profile.end() || !lock->is_object()) return Verdict::Allow;
  auto type = lock->find("type");
  if (type == lock->end() || !type->is_string()) return Verdict::Allow;
  const std::string t = type->get<std::string>();
  const std::string who = profile_words(profile);
  if (t == "none") return Verdict::Allow;
  if (t == "timer") {
    auto exp = lock->find("expires_at_unix");
    if (exp == lock->end() || !exp->is_number()) {
      why = who + " has a timer lock whose end could not be read, so it counts as locked";
      return Verdict::Refuse;
    }
    double now = in.now_unix();
    if (now < 0) now = 0;
    if (now >= exp->get<double>()) return Verdict::Allow;
    why = who + " is locked for another " + span_text(exp->get<double>() - now);
    if (in.local_time) why += ", until " + clock_time(in.local_time(exp->get<double>()), in.local_time(now));
    return Verdict::Refuse;
  }
  if (t == "time_range") {
    auto s = lock->find("start_time");
    auto e = lock->find("end_time");
    std::optional<std::int64_t> start, end;
    if (s != lock->end() && e != lock->end() && s->is_string() && e->is_string()) {
      start = hhmm_to_minutes(s->get<std::string>());
      end = hhmm_to_minutes(e->get<std::string>());
    }
    if (!start || !end) {
      why = who + " has a time-range lock whose times could not be read, so it counts as locked";
      return Verdict::Refuse;
    }
    const std::int64_t now = in.local_minutes();
    const bool in_force = *end >= *start ? (*start <= now && now < *end) : (now >= *start || now < *end);
    if (!in_force) return Verdict::Allow;
    const std::int64_t left = ((*end - now) % 1440 + 1440) % 1440;
    why = who + " is locked every day from " + trim(s->get<std::string>()) + " to " +
          trim(e->get<std::string>()) + ", now for another " + span_text(static_cast<double>(left) * 60.0);
    return Verdict::Refuse;
  }
  why = who + " is locked " + ended_by(t);
  return Verdict::Refuse;
}

// One store file: a missing file allows unless `must_exist`; any other doubt refuses. Each refusing
// profile adds its words to `why`, or the store one line of its own.
Verdict judge_store(const fs::path& path, bool must_exist, const Inputs& in, std::vector<std::string>& why) {
  const auto doubt = [&](std::string text) {
    why.push_back(std::move(text));
    return Verdict::Refuse;
  };
  const std::string where = vantrel_runtime::is_valid_utf8(path.string()) ? path.string() : "a profile store";
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found)
    return must_exist ? doubt("the profiles this computer recorded at " + where +
                              " are no longer there, so a lock moved with them may be in force")
                      : Verdict::Allow;
  const auto unreadable = [&] {
    return doubt("the profiles in " + where + " could not be read, so a lock there may be in force");
  };
  if (ec) {
    if (denied(ec.value())) return Verdict::Unreadable;
    return unreadable();
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (denied(errno)) return Verdict::Unreadable;
    return unreadable();
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return unreadable();
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return unreadable();
  const json* list = &doc;
  if (doc.is_object() && doc.contains("profiles")) list = &doc["profiles"];
  if (!list->is_array() && !list->is_object()) return Verdict::Allow;
  Verdict verdict = Verdict::Allow;
  for (const auto& p : *list) {
    std::string one;
    if (judge_lock(p, in, one) == Verdict::Refuse) {
      verdict = Verdict::Refuse;
      why.push_back(std::move(one));
    }
  }
  return verdict;
}

struct Candidate {
  fs::path path;
  bool must_exist = false;
  // For a store in a home found under a root: that home, whose owner may be another account.
  std::optional<fs::path> home;
};

// The account that owns `home`, when it is not this process's user: its name, or the folder's name
// when the account has none.
std::optional<std::string> other_account_of(const fs::path& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || st.st_uid == ::getuid()) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      vantrel_runtime::is_valid_utf8(found->pw_name))
    return std::string(found->pw_name);
  return home.filename().string();
}

std::optional<std::string> env(const Inputs& in, const char* name) {
  auto v = in.getenv(name);
  if (v && !vantrel_runtime::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The data folder the paths layer gives a home, with the environment's XDG_DATA_HOME only for the
// process's own home.
fs::path default_store_of(const fs::path& home) {
  return home / ".local/share/vantrel" / kStoreName;
}

}  // namespace

Inputs Inputs::of_process() {
  Inputs in;
  in.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  in.now_unix = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  in.local_time = [](double unix) {
    const auto t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
  };
  in.local_minutes = [] {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_hour * 60 + tm.tm_min;
  };
  return in;
}

std::string refusal_text(std::string_view action, const std::vector<std::string>& reasons) {
  std::string out = "Can't " + std::string(action) + " while a profile is locked";
  if (reasons.empty()) {
    out += ".";
  } else {
    out += ": ";
    std::set<std::string> said;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      // The same store reached twice names its profiles once.
      if (!said.insert(reasons[i]).second) continue;
      if (said.size() > 1) out += "; ";
      std::string r = reasons[i];
      if (r.starts_with("A profile")) r[0] = 'a';
      out += r;
    }
    out += ".";
  }
  out +=
      " A locked profile ends only as its lock allows: when its time runs out, or once it is unlocked in "
      "Vantrel the way its lock asks. Nothing was removed.";
  return out;
}

std::optional<std::int64_t> hhmm_to_minutes(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string h = trim(text.substr(0, colon));
  const std::string m = trim(text.substr(colon + 1));
  auto hv = signed_number(h);
  auto mv = signed_number(m);
  if (!hv || !mv) return std::nullopt;
  std::int64_t r = 0;
  if (__builtin_mul_overflow(*hv, 60, &r) || __builtin_add_overflow(r, *mv, &r)) return std::nullopt;
  return r;
}

TeardownCheck check_teardown(std::string_view action, const Inputs& in) {
  TeardownCheck out;
  if (auto force = env(in, "VANTREL_FORCE_UNINSTALL"); force && *force == "1") return out;
  std::vector<Candidate> candidates;
  if (auto p = env(in, "VANTREL_PROFILES_PATH"); p && !p->empty()) candidates.push_back({*p});
  if (auto d = env(in, "VANTREL_DAEMON_INSTANCE_DIR"); d && !d->empty())
    candidates.push_back({fs::path(*d) / "data" / kStoreName});
  const auto explicit_only = env(in, "VANTREL_PROFILES_EXPLICIT_ONLY");
  const std::string eo = explicit_only ? lower(trim(*explicit_only)) : "";
  if (!(eo == "1" || eo == "on" || eo == "yes" || eo == "true")) {
    std::vector<std::pair<fs::path, bool>> homes;  // a home and whether a root listed it
    std::vector<std::string> roots;
    if (auto r = env(in, "VANTREL_PROFILES_HOME_ROOTS"); r && !r->empty()) {
      std::string s = *r;
      std::size_t start = 0;
      for (;;) {
        const auto colon = s.find(':', start);
        roots.push_back(s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    } else {
      roots.push_back("/home");
    }
    for (const auto& root : roots) {
      std::error_code ec;
      fs::directory_iterator it(root, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "Guest" || name == ".localized" || name == "Shared") continue;
        homes.emplace_back(it->path(), true);
      }
    }
    const auto home = env(in, "HOME");
    if (home && !home->empty()) homes.emplace_back(*home, false);
    for (const auto& [h, listed] : homes) {
      std::error_code ec;
      if (!fs::is_directory(h, ec)) continue;
      Candidate c{default_store_of(h)};
      if (listed) c.home = h;
      candidates.push_back(std::move(c));
    }
    // The data folder of this process's own environment, which XDG_DATA_HOME may have moved.
    if (auto x = env(in, "XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
      candidates.push_back({fs::path(*x) / "vantrel" / kStoreName});
    // The folders the installation recorded: a recorded folder whose store is gone may have been
    // moved with a lock in it.
    std::ifstream rec(in.recorded_data_folders);
    std::string line;
    while (rec && std::getline(rec, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const fs::path folder = line.substr(tab + 1);
      if (folder.is_absolute()) candidates.push_back({folder / kStoreName, true});
    }
  }
  std::set<fs::path> seen;
  std::vector<std::string> reasons;
  bool refused = false;
  for (const auto& c : candidates) {
    const fs::path key = c.path.lexically_normal();
    if (!seen.insert(key).second) {
      // Judged already: a recorded folder only adds that its store must still be there.
      std::error_code ec;
      if (!c.must_exist || fs::status(c.path, ec).type() != fs::file_type::not_found) continue;
    }
    const Verdict verdict = judge_store(c.path, c.must_exist, in, reasons);
    if (verdict == Verdict::Allow) continue;
    // Another account's store this user may not read holds no lock of this user's: it is named as
    // not checked. An unreadable store of this user's own still refuses.
    if (verdict == Verdict::Unreadable && c.home) {
      if (auto account = other_account_of(*c.home)) {
        out.unchecked_accounts.push_back(std::move(*account));
        continue;
      }
    }
    if (verdict == Verdict::Unreadable)
      reasons.push_back("the profiles in " + c.path.string() +
                        " could not be read, so a lock there may be in force");
    refused = true;
  }
  // A refusal stands by itself: the accounts not checked matter only to a teardown that goes ahead.
  if (refused) {
    out.refusal = refusal_text(action, reasons);
    out.unchecked_accounts.clear();
  }
  return out;
}

std::optional<std::string> refuse_teardown_if_locked(std::string_view action, const Inputs& in) {
  auto checked = check_teardown(action, in);
  if (!checked.refusal && !checked.unchecked_accounts.empty()) {
    std::string accounts;
    for (const auto& a : checked.unchecked_accounts) accounts += (accounts.empty() ? "" : ", ") + a;
    VLOG_WARN(kTarget,
              "teardown check: the stores of other accounts could not be read, so their locks were not "
              "checked: " +
                  accounts,
              {"accounts", accounts});
  }
  return std::move(checked.refusal);
}

}  // namespace vantrel_daemon_shared::teardown_refusal
