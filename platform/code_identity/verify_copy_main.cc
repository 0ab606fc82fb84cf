// vantrel-verify-copy KEY_ID FOLDER [FILE...]: exit 0 when FOLDER's manifest is signed by the known
// key named KEY_ID and every file in it matches; each FILE must be among them. Run by the root
// script on its root-owned staged copies. Any failure is one line on standard error and status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/code_identity/manifest.h"
#ifdef VANTREL_VERIFY_WITH_TEST_KEY
#include "platform/code_identity/testing/test_key.h"
#endif

namespace ci = vantrel_platform::code_identity;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vantrel-verify-copy KEY_ID FOLDER [FILE...]\n");
    return 2;
  }
  std::vector<ci::PublicKey> known;
  if (auto k = ci::release_key()) known.push_back(*k);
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
