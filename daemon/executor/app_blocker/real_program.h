// What a process really runs, when its executable only runs another program: the dynamic loader
// started with a program (`/lib64/ld-linux-x86-64.so.2 ./app`, whose /proc/<pid>/exe is the loader),
// any other program that needs no loader and maps a program itself, or a known interpreter started
// with a script (`sh ./app.sh`, `python3 app.py`, and every script started through its "#!" line).
// The blocker judges those programs as it judges an executable, so that no such way runs a blocked
// application. Which runner a process's executable is comes from what its file is (runner_identity.h),
// never from the name it runs under; the names here are those the system's own files have. Pure: the
// command line, working folder and mapped files come from the caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_executor::app_blocker {

// What a process's executable does besides running its own code:
//   Loader: it is the dynamic loader, run as the main program: it runs the program its arguments
//     name, and maps it;
//   SelfLoaded: any other program the kernel started without a loader (a static program, a loader
//     of another build): whatever other main program it maps is what it runs;
//   Interpreter: it is a known interpreter: it runs the script its arguments name and reads the
//     scripts it has open.
enum class Runner { None, Loader, SelfLoaded, Interpreter };

// The interpreters whose command lines the judge reads.
enum class Family { Shell, Python, Perl, Ruby, Node, Php, Lua, Tcl };

struct RunnerKind {
  Runner runner = Runner::None;
  Family family = Family::Shell;  // for an interpreter, and for a file named like one
  // A file that is no known interpreter but is named like one (a user's own static "sh"): besides
  // what its kind asks, it is judged as an interpreter of `family` too. A name adds a look, it never
  // spares one.
  bool named_interpreter = false;
  bool operator==(const RunnerKind&) const = default;
};
// Whether a process of this kind reads scripts: a known interpreter, or a file named like one.
inline bool reads_scripts(RunnerKind k) {
  return k.runner == Runner::Interpreter || k.named_interpreter;
}

// What the system's own file named `exe` (a path; its file name decides) is: the dynamic loader
// ("ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "ld.so", "ld-musl-x86_64.so.1", ...), a known
// interpreter (the shells sh, dash, bash, zsh, ksh, mksh, fish, csh, tcsh, ash, and python, perl,
// ruby, node, php, lua, tclsh and their versioned names), or neither. Only for the files of the
// system's own folders: what a process runs is told by its file's identity.
RunnerKind runner_named(std::string_view exe);

// The program the loader was started with: the first argument after argv[0] that is not one of the
// loader's options (skipping the values of those that take one), resolved against `cwd` when
// relative. None for "--list", "--verify", "--help" or "--version", or when there is none.
std::optional<std::string> loader_program(const std::vector<std::string>& argv, const std::string& cwd);
// Where that program stands in `argv`: its own command line starts there (the loader leaves its
// arguments in place, so an interpreter it runs reads the rest as its own).
std::optional<std::size_t> loader_program_at(const std::vector<std::string>& argv);

// The script an interpreter of `family` was started with: its first argument that is neither an
// option nor an option's value, resolved against `cwd` when relative. None when the program comes
// from the command line itself or from standard input ("-c", "-e", "-m", "-"), or when there is no
// argument (the script it reads then is among the files it has open).
std::optional<std::string> interpreter_script(Family family, const std::vector<std::string>& argv,
                                              const std::string& cwd);

// The regular files a process has open, from the entries of its "fd" folder: each entry's name
// (the descriptor), the path it names (without the " (deleted)" suffix; empty when the kernel
// cannot name it, a path of a page or more) and the file's metadata as the descriptor reaches it
// (the very file open, whichever mount namespace it was opened in); each file once. Pipes,
// sockets, terminals, anonymous files and descriptors open for writing only are left out. A
// process gone, or not ours to look into, has none; a folder that cannot be read for want of
// descriptors or memory here is an error ("cannot read {fd_dir}: {cause}"), never an empty list.
struct OpenFileEntry {
  std::string fd;
  std::string path;
  struct stat st {};
};
vantrel_runtime::Result<std::vector<OpenFileEntry>> open_files(const std::string& fd_dir);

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

// Everything an executable of `kind` really runs, given its command line, working folder and mapped
// files (nothing for one that runs no other program): for the loader, the program its arguments name
// and every mapped file that `is_program` says is a main program (not a library the program loaded);
// for a program without a loader, those mapped files alone (its arguments are its own); for an
// interpreter, and for any file named like one, the script. Each path once.
std::vector<std::string> programs_run_by(RunnerKind kind, const std::vector<std::string>& argv,
                                         const std::string& cwd, const std::vector<std::string>& mapped,
                                         const std::function<bool(const std::string&)>& is_program);

}  // namespace vantrel_daemon_executor::app_blocker
