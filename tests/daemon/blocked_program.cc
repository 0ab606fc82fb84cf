// A program for the daemon's app blocker to end: it waits until a signal ends it. It is its own
// source so that its build-id is its own: a daemon told to block it must find no other program on the
// machine that carries the same fingerprint.
#include <unistd.h>

// Text only this program carries.
extern const char kWho[] = "vantrel blocked program";

int main() {
  for (;;) ::pause();
}
