// The machine's own root-helper state beside the whole suite: before any test runs, a kept-names file
// is planted in the helper's state folder (or, on a machine whose helper keeps one, that one is taken
// as it is), and once every test has ended the folder must be exactly as it was: no test may start a
// helper that reads, rewrites or removes the state of the machine's own helper.
//
//   vantrel_kept_helper_state plant RECORD   before the suite; RECORD is where the check finds it
//   vantrel_kept_helper_state check RECORD   after the suite; removes what plant made
//
// Only root can plant: as another user nothing is planted and the check has nothing to compare. A
// state folder that exists without a kept-names file belongs to an installed helper: it is compared,
// never written to.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "privileged/server/locked_names.h"
#include "privileged/server/settings.h"

namespace {

namespace fs = std::filesystem;
namespace locked_names = vantrel_privileged::locked_names;

// Everything the folder's entries are, one line each in name order: a file's bytes by checksum, and
// what would show a rewrite in place (inode, times of change).
std::string fingerprint(const fs::path& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      lines.push_back(entry.path().filename().string() + " unreadable: " + std::strerror(errno));
      continue;
    }
    std::uint64_t sum = 0xcbf29ce484222325ull;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      for (char c; in.get(c);) {
        sum ^= static_cast<unsigned char>(c);
        sum *= 0x100000001b3ull;
      }
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s mode=%o uid=%u size=%lld ino=%llu mtime=%lld.%09ld ctime=%lld.%09ld sum=%016llx",
                  entry.path().filename().c_str(), static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned>(st.st_uid), static_cast<long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
                  static_cast<unsigned long long>(sum));
    lines.emplace_back(line);
  }
  if (ec) lines.push_back("folder unreadable: " + ec.message());
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

int plant(const fs::path& record) {
  const fs::path dir = vantrel_privileged::kDefaultStateDir;
  std::ofstream out(record, std::ios::trunc);
  if (!out) return fail("cannot write " + record.string());
  if (::geteuid() != 0) {
    out << "none\n";
    std::printf("not root: nothing planted in %s, nothing to compare\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  std::vector<fs::path> created;
  const fs::path file = dir / locked_names::kFileName;
  if (fs::exists(file, ec)) {
    out << "found\n";
    std::printf("%s is the machine's own: compared after the suite, never written\n", file.c_str());
  } else if (fs::exists(dir, ec)) {
    out << "folder\n";
    std::printf("%s is an installed helper's folder without kept names: compared after the suite\n",
                dir.c_str());
  } else {
    for (fs::path p = dir; !fs::exists(p, ec); p = p.parent_path()) created.insert(created.begin(), p);
    for (const auto& p : created) {
      if (::mkdir(p.c_str(), p == dir ? 0700 : 0755) != 0 && errno != EEXIST)
        return fail("mkdir " + p.string() + ": " + std::strerror(errno));
    }
    // Names that a helper reading this folder would block from its first moment.
    const std::string text = locked_names::encode({"kept-by-the-machines-helper.test", "*.kept-names.test"});
    const fs::path staged = dir / "planted.staged";
    {
      std::ofstream f(staged, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f.flush()) return fail("write " + staged.string());
    }
    if (::chmod(staged.c_str(), 0600) != 0 || ::rename(staged.c_str(), file.c_str()) != 0)
      return fail("place " + file.string() + ": " + std::strerror(errno));
    out << "planted\n";
    for (const auto& p : created) out << "created " << p.string() << "\n";
    std::printf("planted %s\n", file.c_str());
  }
  out << "fingerprint\n" << fingerprint(dir);
  if (!out.flush()) return fail("cannot write " + record.string());
  return 0;
}

int check(const fs::path& record) {
  const fs::path dir = vantrel_privileged::kDefaultStateDir;
  std::ifstream in(record);
  if (!in) return fail("no record at " + record.string() + ": the plant step did not run");
  std::string kind, line;
  std::getline(in, kind);
  std::vector<fs::path> created;
  std::string before;
  bool in_fingerprint = false;
  while (std::getline(in, line)) {
    if (in_fingerprint) {
      before += line + "\n";
    } else if (line == "fingerprint") {
      in_fingerprint = true;
    } else if (line.starts_with("created ")) {
      created.emplace_back(line.substr(8));
    }
  }
  in.close();
  std::error_code ec;
  fs::remove(record, ec);
  if (kind == "none") {
    std::printf("nothing was planted\n");
    return 0;
  }
  const std::string after = fingerprint(dir);
  int rc = 0;
  if (after != before) {
    std::fprintf(stderr, "%s changed while the suite ran\nbefore:\n%safter:\n%s", dir.c_str(), before.c_str(),
                 after.c_str());
    rc = 1;
  } else {
    std::printf("%s unchanged:\n%s", dir.c_str(), after.c_str());
  }
  if (kind == "planted") {
    fs::remove(dir / locked_names::kFileName, ec);
    for (auto p = created.rbegin(); p != created.rend(); ++p) {
      if (::rmdir(p->c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "could not remove %s: %s\n", p->c_str(), std::strerror(errno));
        rc = 1;
      }
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: vantrel_kept_helper_state plant|check RECORD");
  const std::string mode = argv[1];
  if (mode == "plant") return plant(argv[2]);
  if (mode == "check") return check(argv[2]);
  return fail("unknown step " + mode + " (plant or check)");
}
