// vantrel-verify-copy KEY_ID FOLDER [FILE...]: exit 0 when FOLDER's manifest is signed by the known
// key named KEY_ID (the release key, or this computer's install key) and every file in it matches;
// each FILE must be among them. Run by the root script and the guard on their root-owned staged
// copies. Any failure is one line on standard error and status 1.
//
// vantrel-verify-copy --read-regular FILE [UID...]: writes FILE's bytes to standard output when it is
// a regular file (not a link, a pipe or a device) owned by one of the UIDs (this process's own user
// when none is given), opened without blocking and checked before a byte is read; else status 1.
// The guard reads the files a user can plant with it, so a pipe there cannot hold its pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/code_identity/manifest.h"
#ifdef VANTREL_VERIFY_WITH_TEST_KEY
#include "platform/code_identity/testing/test_key.h"
#endif

namespace ci = vantrel_platform::code_identity;

namespace {

int read_regular(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantrel-verify-copy --read-regular FILE [UID...]\n");
    return 2;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
  struct stat st {};
  bool owner_ok = false;
  if (::fstat(fd, &st) == 0) {
    if (argc == 3) owner_ok = st.st_uid == ::getuid();
    for (int i = 3; i < argc; ++i) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(argv[i], &end, 10);
      if (end != argv[i] && *end == '\0' && uid == st.st_uid) owner_ok = true;
    }
  }
  if (!S_ISREG(st.st_mode) || !owner_ok) {
    ::close(fd);
    std::fprintf(stderr, "%s is not a regular file of the expected owner\n", argv[2]);
    return 1;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(1, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return 1;
      }
      done += w;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--read-regular") return read_regular(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantrel-verify-copy KEY_ID FOLDER [FILE...]\n");
    return 2;
  }
  std::vector<ci::PublicKey> known = ci::known_keys();
#ifdef VANTREL_VERIFY_WITH_TEST_KEY
  known.push_back(ci::testing::test_key().public_key);
#endif
  const std::string wanted = argv[1];
  for (const auto& key : known) {
    if (ci::key_id(key) != wanted) continue;
    auto r = ci::verify_folder(argv[2], key, std::vector<std::string>(argv + 3, argv + argc));
    if (r) return 0;
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "no known key is named %s\n", wanted.c_str());
  return 1;
}
