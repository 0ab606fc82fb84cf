// What a process really runs, when its executable only runs another program: the dynamic loader
// started with a program (`/lib64/ld-linux-x86-64.so.2 ./app`, whose /proc/<pid>/exe is the loader),
// or a known interpreter started with a script (`sh ./app.sh`, `python3 app.py`, and every script
// started through its "#!" line). The blocker judges those programs as it judges an executable, so
// that neither way runs a blocked application. Pure: the command line, working folder and mapped
// files come from the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_executor::app_blocker {

enum class Runner { None, Loader, Interpreter };

// Whether `exe` (a path; its file name decides) is the dynamic loader ("ld-linux-x86-64.so.2",
// "ld-linux-aarch64.so.1", "ld.so", "ld-musl-x86_64.so.1", ...) or a known interpreter (the shells
// sh, dash, bash, zsh, ksh, mksh, fish, csh, tcsh, and python, perl, ruby, node, php, lua, tclsh and
// their versioned names).
Runner runner_of(std::string_view exe);

// The program the loader was started with: the first argument after argv[0] that is not one of the
// loader's options (skipping the values of those that take one), resolved against `cwd` when
// relative. None for "--list", "--verify", "--help" or "--version", or when there is none.
std::optional<std::string> loader_program(const std::vector<std::string>& argv, const std::string& cwd);

// The script an interpreter was started with: its first argument that is neither an option nor an
// option's value, resolved against `cwd` when relative. None when the program comes from the command
// line itself or from standard input ("-c", "-e", "-m", "-"), or when there is no argument.
std::optional<std::string> interpreter_script(std::string_view exe, const std::vector<std::string>& argv,
                                              const std::string& cwd);

// The files a loader process maps, from the text of /proc/<pid>/maps: each path once, in the order of
// first appearance, without the loader itself (`loader`), pseudo-files ("[vdso]", "[heap]", ...) and
// the " (deleted)" suffix of a file removed since.
std::vector<std::string> mapped_files(std::string_view maps, std::string_view loader);

// One file a process maps, as /proc/<pid>/maps shows it: the path the process names it by (in its
// own mount namespace, which may put another file there than the reader sees), the address range of
// its first mapping (the name of its entry in /proc/<pid>/map_files) and the device and inode of the
// file really mapped.
struct MappedObject {
  std::string path;
  std::string range;
  unsigned major = 0, minor = 0;
  std::uint64_t inode = 0;
  bool operator==(const MappedObject&) const = default;
};
// The same files as mapped_files, each with its first mapping.
std::vector<MappedObject> mapped_objects(std::string_view maps, std::string_view loader);

// Everything `exe` really runs, given its command line, working folder and mapped files (nothing for
// an executable that runs no other program): for the loader, the program its arguments name and
// every mapped file that `is_program` says is a main program (not a library the program loaded);
// for an interpreter, the script. Each path once.
std::vector<std::string> programs_run_by(std::string_view exe, const std::vector<std::string>& argv,
                                         const std::string& cwd, const std::vector<std::string>& mapped,
                                         const std::function<bool(const std::string&)>& is_program);

}  // namespace vantrel_daemon_executor::app_blocker
