/* What a user without root can put in front of their own daemon: a preloaded library that moves the
 * wall clock the process reads by VANTREL_TEST_CLOCK_SHIFT seconds, through the C library's clock
 * calls and through its syscall() as well (where it moves the boot clock too, so that a count kept on
 * it agrees with the moved wall clock). With VANTREL_TEST_HIDE_PRELOAD=1 it also takes itself out of
 * the daemon's environment as it is loaded, so that the daemon sees no LD_PRELOAD. Test code of the
 * lock escape tests; installed nowhere. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Only in the daemon: a program that starts it (setpriv) must pass the setting on. */
__attribute__((constructor)) static void hide_preload(void) {
  const char* hide = getenv("VANTREL_TEST_HIDE_PRELOAD");
  if (!hide || hide[0] != '1') return;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  if (base && strcmp(base + 1, "vantrel-daemon-server") == 0) unsetenv("LD_PRELOAD");
}

static long shift(void) {
  const char* s = getenv("VANTREL_TEST_CLOCK_SHIFT");
  return s ? atol(s) : 0;
}

/* The clock itself by a system call of our own: neither through dlsym (a program's runtime, the
 * sanitizers', reads the clock before it is ready for dlsym's allocations) nor through syscall(),
 * which this library answers itself. */
static long raw_clock_gettime(long id, struct timespec* ts) {
#if defined(__x86_64__)
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "0"((long)SYS_clock_gettime), "D"(id), "S"(ts)
                   : "rcx", "r11", "memory");
  return r;
#else
  (void)id;
  (void)ts;
  return -38; /* ENOSYS: the stand-in moves nothing here */
#endif
}

static int shifted(clockid_t id, struct timespec* ts, int boot_too) {
  long r = raw_clock_gettime(id, ts);
  if (r != 0) return -1;
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || (boot_too && id == CLOCK_BOOTTIME))
    ts->tv_sec += shift();
  return 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  return shifted(id, ts, 0);
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_clock_gettime) return shifted((clockid_t)a[0], (struct timespec*)a[1], 1);
#if defined(__x86_64__)
  long r;
  register long r10 __asm__("r10") = a[3];
  register long r8 __asm__("r8") = a[4];
  register long r9 __asm__("r9") = a[5];
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "0"(number), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  if (r < 0 && r > -4096) {
    errno = (int)-r;
    return -1;
  }
  return r;
#else
  return -1;
#endif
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
