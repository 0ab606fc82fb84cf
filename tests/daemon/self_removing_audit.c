/* An audit module a user may hand their own daemon through LD_AUDIT: as the loader loads it, it
 * takes its own setting out of the process's environment, so that a daemon asking its environment
 * sees none; with VANTREL_TEST_AUDIT_WIPE=1 it also overwrites the setting's bytes, which the
 * kernel's record of the start environment (/proc/<pid>/environ) shows. The loader keeps audit
 * modules in a list of their own, which dl_iterate_phdr does not show. Test code, installed nowhere. */
#include <stdlib.h>
#include <string.h>

extern char** environ;

unsigned int la_version(unsigned int version) {
  const char* wipe = getenv("VANTREL_TEST_AUDIT_WIPE");
  for (char** e = environ; e != NULL && *e != NULL; ++e) {
    if (strncmp(*e, "LD_AUDIT=", 9) != 0) continue;
    if (wipe != NULL && strcmp(wipe, "1") == 0) memcpy(*e, "XX", 2);
    for (char** d = e; *d != NULL; ++d) d[0] = d[1];
    break;
  }
  return version;
}
