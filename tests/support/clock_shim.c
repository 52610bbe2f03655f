// Loaded before the C library (LD_PRELOAD) into a program under test, it
// moves the wall clock the program reads by KESTRIN_CLOCK_SKEW_SECONDS, as
// on a machine whose clock is wrong. Monotonic clocks are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long Skew(void) {
  static long skew = -1;
  if (skew == -1) {
    const char* text = getenv("KESTRIN_CLOCK_SKEW_SECONDS");
    skew = text ? atol(text) : 0;
  }
  return skew;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += Skew();
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  static int (*real)(struct timeval*, void*);
  if (!real) real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
  const int rc = real(tv, tz);
  if (rc == 0 && tv) tv->tv_sec += Skew();
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
