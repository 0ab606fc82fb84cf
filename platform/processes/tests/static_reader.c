/* A program the kernel starts without a loader that opens the file its argument names, reads it
 * and waits, as a user's own static shell reads its script: the blocker's tests name it like an
 * interpreter. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char buf[256];
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd >= 0) (void)!read(fd, buf, sizeof buf);
  for (;;) pause();
}
