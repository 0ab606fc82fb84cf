#include "daemon/server/clean_start.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "daemon/server/dropped_environment.h"
#include "platform/processes/maps.h"

#ifndef VANTREL_DEVELOPMENT_BUILD
#define VANTREL_DEVELOPMENT_BUILD 0
#endif

extern char** environ;

namespace vantrel_daemon_server::clean_start {

namespace {

std::optional<ino_t> namespace_inode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

std::string describe(std::string_view kind, const std::optional<ino_t>& inode, ino_t initial) {
  if (!inode)
    return "the daemon cannot tell which " + std::string(kind) +
           " namespace it runs in (/proc is not readable); it enforces only from the system's own";
  return "the daemon runs in a " + std::string(kind) + " namespace of its own (" + std::string(kind) +
         " namespace " + std::to_string(*inode) + ", the system's is " + std::to_string(initial) +
         "): there it sees none of its user's processes and cannot enforce. Start it from the user's "
         "session, not from inside unshare or a container";
}

// The bytes [offset, offset + size) of the open file `fd`, or nothing.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// The loader's view of the process: the main program and every other object it mapped.
struct Mapped {
  bool have_main = false;
  ElfW(Addr) main_base = 0;
  const ElfW(Phdr) * main_phdr = nullptr;
  ElfW(Half) main_phnum = 0;
  std::vector<std::string> others;
};

// The kernel's own object: its program headers are those of the image the kernel named, exactly (an
// object mapped next to it is not it).
bool is_vdso(const dl_phdr_info* info) {
  const auto vdso = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  if (vdso == 0) return false;
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(vdso);
  return reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) == vdso + header->e_phoff;
}

int note_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* mapped = static_cast<Mapped*>(data);
  if (!mapped->have_main) {
    // The loader lists the main program first.
    mapped->have_main = true;
    mapped->main_base = info->dlpi_addr;
    mapped->main_phdr = info->dlpi_phdr;
    mapped->main_phnum = info->dlpi_phnum;
    return 0;
  }
  if (is_vdso(info)) return 0;
  mapped->others.emplace_back(info->dlpi_name != nullptr ? info->dlpi_name : "");
  return 0;
}

// Whether the file open as `fd` is the main program `m` mapped: its ELF header, program headers and
// notes as the file holds them are those in memory.
bool file_is_main_program(int fd, const Mapped& m) {
  if (!m.have_main || m.main_phdr == nullptr) return false;
  const ElfW(Ehdr)* in_memory = nullptr;
  for (ElfW(Half) i = 0; i < m.main_phnum; ++i) {
    const ElfW(Phdr)& ph = m.main_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      in_memory = reinterpret_cast<const ElfW(Ehdr)*>(m.main_base + ph.p_vaddr);
      break;
    }
  }
  if (in_memory == nullptr) return false;
  auto header = read_at(fd, 0, sizeof(ElfW(Ehdr)));
  if (!header || std::memcmp(header->data(), in_memory, sizeof(ElfW(Ehdr))) != 0) return false;
  const std::size_t phdrs = std::size_t{m.main_phnum} * sizeof(ElfW(Phdr));
  auto table = read_at(fd, in_memory->e_phoff, phdrs);
  if (!table || std::memcmp(table->data(), m.main_phdr, phdrs) != 0) return false;
  for (ElfW(Half) i = 0; i < m.main_phnum; ++i) {
    const ElfW(Phdr)& ph = m.main_phdr[i];
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > 64 * 1024) continue;
    auto notes = read_at(fd, ph.p_offset, ph.p_filesz);
    if (!notes ||
        std::memcmp(notes->data(), reinterpret_cast<const void*>(m.main_base + ph.p_vaddr), ph.p_filesz) != 0)
      return false;
  }
  return true;
}

namespace de = dropped_environment;

bool listed_in(std::string_view name, const auto& names, const auto& prefixes) {
  return std::find(names.begin(), names.end(), name) != names.end() ||
         std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// The whole text of a file of /proc, or nothing.
std::optional<std::string> read_proc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> account_home(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

bool is_development_build() {
  return VANTREL_DEVELOPMENT_BUILD != 0;
}

bool read_by_the_loader(std::string_view name) {
  return listed_in(name, de::k_loader_names, de::k_loader_prefixes);
}

bool dropped(std::string_view name, bool development) {
  if (read_by_the_loader(name)) return true;
  if (development) return false;
  return listed_in(name, de::k_installed_names, de::k_installed_prefixes) ||
         listed_in(name, de::k_account_names, de::k_account_prefixes);
}

bool is_system_file(const std::string& path) {
  if (!path.starts_with('/')) return false;
  std::filesystem::path p(path);
  for (bool file = true;; file = false) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return false;
    // A link's own mode says nothing; what it leads to is checked by the canonical path the kernel
    // names a mapping by.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // Others may add entries to a sticky folder of root's (the package stores of some systems are
      // such folders, /tmp is one), but only the owner of an entry or of the folder may rename,
      // remove or replace it: the entry below it on this path, root's as checked above, stays.
      if (file || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0) return false;
    }
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

std::vector<std::string> environ_entries(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    const auto entry = text.substr(0, end);
    if (!entry.empty()) out.emplace_back(entry);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> mapped_objects(std::string_view maps, std::uint64_t dev, std::uint64_t ino) {
  std::vector<std::string> out;
  for (const auto& m : vantrel_platform::processes::maps_lines(maps)) {
    if (m.identified && makedev(m.major, m.minor) == dev && m.inode == ino) continue;  // the program itself
    if (std::find(out.begin(), out.end(), m.path) == out.end()) out.emplace_back(m.path);
  }
  return out;
}

std::optional<std::vector<std::string>> account_environment(uid_t uid, const std::optional<std::string>& home,
                                                            bool runtime_dir_is_users, bool bus_exists) {
  if (!home || !home->starts_with('/')) return std::nullopt;
  std::vector<std::string> out{"HOME=" + *home, "PATH=" + std::string(kSystemPath)};
  if (runtime_dir_is_users) {
    const std::string run = "/run/user/" + std::to_string(uid);
    out.push_back("XDG_RUNTIME_DIR=" + run);
    if (bus_exists) out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus");
  }
  return out;
}

std::optional<std::string> self_refusal(bool same_program, const std::vector<std::string>& objects,
                                        const std::string& own_dir, const SystemFileCheck& is_systems) {
  if (!same_program)
    return "the daemon was not started as itself: the program the system started (/proc/self/exe) is "
           "not the daemon but one that loaded it (the dynamic loader, run with options of its own such "
           "as --preload). Start the daemon's own executable";
  for (const auto& object : objects) {
    if (object.empty()) return std::string("the daemon has an object mapped that has no name");
    // A file gone from its path (or replaced there) cannot be told to be anyone's.
    const bool gone = object.ends_with(" (deleted)");
    if (!gone && !own_dir.empty() && object.starts_with(own_dir) &&
        object.find('/', own_dir.size()) == std::string::npos)
      continue;
    if (!gone && is_systems && is_systems(object)) continue;
    return "the daemon has an object mapped from outside the system's library folders and its own: " +
           object + " (a library preloaded in front of it, or one a user can change); start it without";
  }
  return std::nullopt;
}

std::optional<SelfView> read_self() {
  Mapped mapped;
  ::dl_iterate_phdr(note_object, &mapped);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  SelfView view;
  view.same_program = file_is_main_program(fd, mapped);
  struct stat exe {};
  const bool exe_known = ::fstat(fd, &exe) == 0;
  ::close(fd);
  if (!exe_known) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  view.own_dir = exe_path.parent_path().string();
  if (!view.own_dir.ends_with('/')) view.own_dir += '/';
  // Every file the kernel has mapped, not the loader's list of its objects: an audit module lives
  // in a list of its own that dl_iterate_phdr does not show, and a library may map code by itself.
  const auto maps = read_proc("/proc/self/maps");
  if (!maps) return std::nullopt;
  view.objects = mapped_objects(*maps, exe.st_dev, exe.st_ino);
  return view;
}

EnvironmentVerdict judge_environment(const std::vector<std::string>& entries, bool development) {
  EnvironmentVerdict v;
  for (const auto& entry : entries) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!dropped(name, development)) {
      v.kept.push_back(entry);
      continue;
    }
    v.dropped.emplace_back(name);
    if (read_by_the_loader(name)) v.start_again = true;
  }
  return v;
}

Namespaces own_namespaces() {
  return Namespaces{namespace_inode("/proc/self/ns/user"), namespace_inode("/proc/self/ns/pid")};
}

std::optional<std::string> namespace_refusal(const Namespaces& ns, bool development, bool allowed) {
  if (development && allowed) return std::nullopt;
  // Only the user namespace decides. Without root, a PID namespace of one's own is made from inside
  // a user namespace of one's own, which is refused here; a PID namespace alone is root's doing (a
  // container such as systemd-nspawn boots, whose processes the daemon sees and ends).
  if (ns.user != kInitialUserNamespace) return describe("user", ns.user, kInitialUserNamespace);
  return std::nullopt;
}

std::optional<std::string> start_clean(char** argv) {
  const bool development = is_development_build();
  // Before anything the loader could have been told: who started the daemon, and what is in it.
  const auto self = read_self();
  if (!self) return std::string("the daemon cannot read what it runs (/proc/self is not readable)");
  if (auto refusal = self_refusal(self->same_program, {}, self->own_dir)) return refusal;

  // The environment as the kernel recorded it at exec: a library can take its own setting out of the
  // process's environment as it is loaded, but not out of that record. Whatever was added since is
  // judged too.
  const auto recorded = read_proc("/proc/self/environ");
  if (!recorded) return std::string("the daemon cannot read its start environment (/proc/self/environ)");
  std::vector<std::string> entries = environ_entries(*recorded);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::find(entries.begin(), entries.end(), *e) == entries.end()) entries.emplace_back(*e);
  EnvironmentVerdict v = judge_environment(entries, development);
  std::vector<std::string> account;
  if (!development) {
    const uid_t uid = ::getuid();
    const std::string run = "/run/user/" + std::to_string(uid);
    struct stat st {};
    const bool runtime_dir_is_users =
        ::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
    const bool bus_exists = ::stat((run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    auto from_account = account_environment(uid, account_home(uid), runtime_dir_is_users, bus_exists);
    if (!from_account)
      return "the account database has no home folder for the daemon's user (uid " + std::to_string(uid) +
             "): it cannot tell where its profiles are";
    account = std::move(*from_account);
  }
  std::string names;
  for (const auto& n : v.dropped) {
    // A setting the account database gives the same value is no news.
    const bool same = std::any_of(account.begin(), account.end(), [&](const std::string& a) {
      return std::find(entries.begin(), entries.end(), a) != entries.end() && a.starts_with(n + "=");
    });
    if (!same) names += (names.empty() ? "" : " ") + n;
  }
  if (!names.empty())
    std::fprintf(stderr, "vantrel daemon: dropped from its environment: %s\n", names.c_str());
  if (v.start_again) {
    // The loader has acted on them already: only a fresh start is free of what they brought in.
    std::fprintf(stderr, "vantrel daemon: starting again without the dynamic loader's settings\n");
    std::fflush(stderr);
    std::vector<char*> envp;
    for (auto& entry : v.kept) envp.push_back(entry.data());
    for (auto& entry : account) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve("/proc/self/exe", argv, envp.data());
    return "the daemon could not start again without the dynamic loader's settings: " +
           std::string(std::strerror(errno));
  }
  for (const auto& n : v.dropped) ::unsetenv(n.c_str());
  for (const auto& entry : account) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  // The namespaces first: in a user namespace of one's own the system's files show the overflow
  // owner, not root, so what is mapped can be judged only outside one.
  const char* allow = std::getenv(std::string(kForeignNamespacesVariable).c_str());
  const bool allowed = development && allow != nullptr && std::string_view(allow) == "1";
  if (!development) ::unsetenv(std::string(kForeignNamespacesVariable).c_str());
  if (auto refusal = namespace_refusal(own_namespaces(), development, allowed)) return refusal;
  // Without the loader's settings, whatever is mapped was mapped by the daemon's own links.
  return self_refusal(true, self->objects, self->own_dir);
}

}  // namespace vantrel_daemon_server::clean_start
