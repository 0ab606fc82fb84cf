/* What a user without root can put in front of their own daemon: a preloaded library that moves the
 * wall clock the process reads by VANTREL_TEST_CLOCK_SHIFT seconds. Test code of the lock escape
 * tests; installed nowhere. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long shift(void) {
  const char* s = getenv("VANTREL_TEST_CLOCK_SHIFT");
  return s ? atol(s) : 0;
}

/* The clock itself through the system call, not through dlsym: a program's runtime (the
 * sanitizers') reads the clock before it is ready for dlsym's allocations. */
int clock_gettime(clockid_t id, struct timespec* ts) {
  int r = (int)syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0 && tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  (void)tz;
  return r;
}

time_t time(time_t* t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}
