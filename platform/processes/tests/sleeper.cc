// A stand-in for a blocked program: sleeps until it is ended. With "--ignore-term" it ignores SIGTERM,
// as a program that refuses to quit would.
#include <signal.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) ::signal(SIGTERM, SIG_IGN);
  }
  for (;;) ::pause();
}
