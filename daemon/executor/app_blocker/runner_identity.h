// Which runner (real_program.h) a process's executable is, told by what its file is: the dynamic
// loader and the interpreters are known by the fingerprints of the system's own copies (their
// build-id, else the digest of their executable code), so a copy of one under any name or in any
// folder is still that runner; a program that needs no loader is known by its own headers. Each
// version of a file is looked at once.
//
// Threads: kind_of runs on any thread (the launch observer's, the blocker's) while the blocker's
// thread refreshes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/executor/app_blocker/real_program.h"
#include "daemon/executor/app_fingerprint/cache.h"

namespace vantrel_daemon_executor::app_blocker {

// The system's own files that the runners are known by.
struct RunnerSources {
  std::vector<std::filesystem::path> loaders;           // each a dynamic loader
  std::vector<std::filesystem::path> interpreter_dirs;  // their entries named like an interpreter
};
// This machine's: the loaders in the system's library folders (those of every architecture folder
// too) and the interpreters in its program folders.
RunnerSources system_runner_sources();

class RunnerIdentities {
 public:
  explicit RunnerIdentities(std::function<RunnerSources()> sources = system_runner_sources);
  RunnerIdentities(const RunnerIdentities&) = delete;
  RunnerIdentities& operator=(const RunnerIdentities&) = delete;

  // Reads the system's loaders and interpreters again (an upgrade gives them new fingerprints).
  // kind_of does it once by itself before the first answer, unless another thread is doing it.
  void refresh();

  // What the executable `exe` of a process is, read from `contents` (where its bytes are, such as
  // "/proc/<pid>/exe"; `exe` when empty). A copy of a known loader or interpreter is that; another
  // executable without a loader is SelfLoaded; anything else None, except that a file named like an
  // interpreter is taken for one (the loader or a program without one so named keeps its kind and
  // is marked `named_interpreter`), and one that cannot be read for what its name says (a name only
  // ever adds a look, never spares one).
  RunnerKind kind_of(const std::string& exe, const std::string& contents);

  // Whether the file at `path` is a main program (an ELF image naming its interpreter), not one of
  // the libraries a program maps; remembered per file version like the kinds.
  bool is_main_program(const std::string& path);

  // How many file versions were read to tell their kind (a cached answer reads none).
  std::uint64_t reads() const;

 private:
  // A runner's file, by which a copy without its build-id is told: the digest of its code is taken
  // only once a candidate's code is as long (most files are never compared; node's code alone is
  // tens of megabytes).
  struct KnownFile {
    std::filesystem::path path;
    app_fingerprint::FileIdentity id;
    RunnerKind kind;
  };
  struct Known {
    // Keyed by the build-id's bytes as a string: g++ 12 at -O3 warns (-Wstringop-overread) inside the
    // byte vectors' lexicographical comparison, a false report that stops a release build.
    std::map<std::string, RunnerKind, std::less<>> by_build_id;
    std::map<std::uint64_t, std::vector<KnownFile>> by_code_length;
  };
  void learn(Known& known, const std::filesystem::path& path, RunnerKind kind);
  // Reads the system's runners into known_. REQUIRES: refresh_mutex_ held.
  void learn_sources();
  // None when the file cannot be opened as that version.
  std::optional<RunnerKind> classify(const std::filesystem::path& read_from,
                                     const app_fingerprint::FileIdentity& id);

  std::function<RunnerSources()> sources_;
  app_fingerprint::FingerprintCache prints_;
  std::mutex refresh_mutex_;  // one refresh at a time
  mutable std::mutex mutex_;  // guards known_, ready_, the answers and reads_; never held during file work
  std::shared_ptr<const Known> known_;
  bool ready_ = false;
  std::unordered_map<app_fingerprint::FileIdentity, RunnerKind, app_fingerprint::FileIdentityHash> verdicts_;
  std::unordered_map<app_fingerprint::FileIdentity, bool, app_fingerprint::FileIdentityHash> main_programs_;
  std::uint64_t reads_ = 0;
};

}  // namespace vantrel_daemon_executor::app_blocker
