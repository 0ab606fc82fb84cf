#include "daemon/executor/app_blocker/runner_identity.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <variant>

#include "daemon/executor/app_fingerprint/elf.h"

namespace vantrel_daemon_executor::app_blocker {
namespace {

namespace af = app_fingerprint;
namespace fs = std::filesystem;

std::string build_id_key(const std::vector<std::uint8_t>& id) {
  return {id.begin(), id.end()};
}

// More file versions than this and the answers are forgotten as a whole.
constexpr std::size_t kVerdictsCapacity = 8192;

void add_named(std::vector<fs::path>& out, const fs::path& dir, Runner wanted) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (runner_named(it->path().string()).runner == wanted) out.push_back(it->path());
  }
}

}  // namespace

RunnerSources system_runner_sources() {
  RunnerSources s;
  std::vector<fs::path> lib_dirs{"/lib",     "/lib64",     "/lib32",    "/libx32",
                                 "/usr/lib", "/usr/lib64", "/usr/lib32"};
  // The architecture folders ("x86_64-linux-gnu", "aarch64-linux-musl", ...) hold loaders too.
  for (const fs::path top : {"/lib", "/usr/lib"}) {
    std::error_code ec;
    for (fs::directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find("-linux-") != std::string::npos) lib_dirs.push_back(it->path());
  }
  for (const auto& dir : lib_dirs) add_named(s.loaders, dir, Runner::Loader);
  s.interpreter_dirs = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"};
  return s;
}

RunnerIdentities::RunnerIdentities(std::function<RunnerSources()> sources) : sources_(std::move(sources)) {}

void RunnerIdentities::learn(Known& known, const fs::path& path, RunnerKind kind) {
  const auto st = af::regular_file_stat(path);
  if (!st) return;
  const auto id = af::FileIdentity::of(*st);
  const af::FileFacts facts = prints_.facts(id, path);
  if (const auto* prints = std::get_if<af::Fingerprints>(&facts)) {
    for (const auto& f : prints->list)
      if (f.kind == af::FingerprintKind::ElfBuildId) known.by_build_id.emplace(build_id_key(f.id), kind);
  }
  // A copy whose build-id was stripped or changed still carries the same code.
  if (auto len = prints_.exec_length(id, path); len && *len > 0) {
    auto& same = known.by_code_length[*len];
    if (std::none_of(same.begin(), same.end(), [&](const KnownFile& k) { return k.id == id; }))
      same.push_back({path, id, kind});
  }
}

void RunnerIdentities::refresh() {
  std::unique_lock one(refresh_mutex_);
  learn_sources();
}

void RunnerIdentities::learn_sources() {
  const RunnerSources sources = sources_ ? sources_() : RunnerSources{};
  auto known = std::make_shared<Known>();
  for (const auto& loader : sources.loaders) learn(*known, loader, {Runner::Loader});
  for (const auto& dir : sources.interpreter_dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const RunnerKind kind = runner_named(it->path().string());
      if (kind.runner == Runner::Interpreter) learn(*known, it->path(), kind);
    }
  }
  std::lock_guard lock(mutex_);
  known_ = std::move(known);
  ready_ = true;
  verdicts_.clear();
}

std::optional<RunnerKind> RunnerIdentities::classify(const fs::path& read_from, const af::FileIdentity& id) {
  std::shared_ptr<const Known> known;
  {
    std::lock_guard lock(mutex_);
    known = known_;
    ++reads_;
  }
  auto file = af::open_as(read_from, id);
  if (!file) return std::nullopt;
  const auto segments = af::elf_executable_segments(*file, id.size);
  if (!segments || segments->empty()) return RunnerKind{};  // not a program
  if (known) {
    const af::FileFacts facts = prints_.facts(id, read_from);
    if (const auto* prints = std::get_if<af::Fingerprints>(&facts)) {
      for (const auto& f : prints->list) {
        if (f.kind != af::FingerprintKind::ElfBuildId) continue;
        if (auto it = known->by_build_id.find(build_id_key(f.id)); it != known->by_build_id.end())
          return it->second;
      }
    }
    // Hashed only when its code is as long as a known runner's, and that runner's then too.
    const auto len = prints_.exec_length(id, read_from);
    if (auto it = len ? known->by_code_length.find(*len) : known->by_code_length.end();
        it != known->by_code_length.end()) {
      if (const auto code = prints_.exec_segments(id, read_from, nullptr)) {
        for (const auto& k : it->second)
          if (prints_.exec_segments(k.id, k.path, nullptr) == code) return k.kind;
      }
    }
  }
  // The kernel runs a program that names no interpreter by itself: whatever else it maps, it mapped.
  if (!af::elf_names_interpreter(*file, id.size)) return RunnerKind{Runner::SelfLoaded};
  return RunnerKind{};
}

RunnerKind RunnerIdentities::kind_of(const std::string& exe, const std::string& contents) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = ready_;
  }
  // The first answer waits for the first look at the system's runners, unless another thread is
  // taking it: a launch is then judged by its file's headers and its name meanwhile, rather than held
  // up for as long as that look takes (seconds on a loaded machine, while new processes go unjudged).
  if (!ready) {
    std::unique_lock one(refresh_mutex_, std::try_to_lock);
    if (one.owns_lock()) {
      std::lock_guard lock(mutex_);
      ready = ready_;
    }
    if (one.owns_lock() && !ready) learn_sources();
  }
  const std::string& read_from = contents.empty() ? exe : contents;
  std::optional<RunnerKind> kind;
  if (const auto st = af::regular_file_stat(read_from)) {
    const auto id = af::FileIdentity::of(*st);
    {
      std::lock_guard lock(mutex_);
      if (auto it = verdicts_.find(id); it != verdicts_.end()) kind = it->second;
    }
    if (!kind) {
      kind = classify(read_from, id);
      if (kind) {
        std::lock_guard lock(mutex_);
        if (verdicts_.size() >= kVerdictsCapacity) verdicts_.clear();
        verdicts_.emplace(id, *kind);
      }
    }
  }
  // A file that cannot be read now (a process in the middle of a change of its credentials, whose
  // file is out of reach for a moment) is taken for what its name says; so is an interpreter the
  // system keeps elsewhere (its own folder under /opt, a runtime's). A name only ever adds a look.
  const RunnerKind named = runner_named(exe);
  if (!kind) return named;
  if (named.runner != Runner::Interpreter || kind->runner == Runner::Interpreter) return *kind;
  if (kind->runner == Runner::None) return named;
  // The loader or a program without one under an interpreter's name (a user's own static "sh"): it
  // keeps its own look and gets the interpreter's as well.
  RunnerKind both = *kind;
  both.family = named.family;
  both.named_interpreter = true;
  return both;
}

bool RunnerIdentities::is_main_program(const std::string& path) {
  const auto st = af::regular_file_stat(path);
  if (!st) return false;
  const auto id = af::FileIdentity::of(*st);
  {
    std::lock_guard lock(mutex_);
    if (auto it = main_programs_.find(id); it != main_programs_.end()) return it->second;
  }
  auto file = af::open_as(path, id);
  if (!file) return false;
  const bool main = af::elf_names_interpreter(*file, id.size);
  std::lock_guard lock(mutex_);
  if (main_programs_.size() >= kVerdictsCapacity) main_programs_.clear();
  main_programs_.emplace(id, main);
  return main;
}

std::uint64_t RunnerIdentities::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace vantrel_daemon_executor::app_blocker
