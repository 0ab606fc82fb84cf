// vantrel-teardown-check ACTION: exit 0 when no profile lock forbids tearing Vantrel down; otherwise
// the refusal text, with ACTION in it, on standard error and status 1. `make uninstall` asks it
// before it removes anything.
#include <cstdio>

#include "shared/daemon_shared/teardown_refusal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel-teardown-check ACTION\n");
    return 2;
  }
  if (auto refusal = vantrel_daemon_shared::teardown_refusal::refuse_teardown_if_locked(argv[1])) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    return 1;
  }
  return 0;
}
