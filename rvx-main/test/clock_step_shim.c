// Loaded into the gateway with LD_PRELOAD: the system clock as the process reads it runs behind the
// real one by the number of seconds that the test writes, as an 8-byte integer, into the file
// named by RVX_TEST_CLOCK_STEP_FILE (a negative number puts it ahead), so a test steps the clock of
// one process without touching the machine's. The monotonic clocks are left alone; time() and
// gettimeofday() follow the step (mbed TLS judges certificate dates by time()), and so does a timer
// set on the system clock for an absolute time.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static const volatile int64_t* stepBack;

static const volatile int64_t* mapStep(void)
{
    const char* name = getenv("RVX_TEST_CLOCK_STEP_FILE");
    const int fd = name == NULL ? -1 : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    void* mapped = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return mapped == MAP_FAILED ? NULL : (const volatile int64_t*)mapped;
}

__attribute__((constructor)) static void mapStepAtLoad(void)
{
    stepBack = mapStep();
}

int clock_gettime(clockid_t clock, struct timespec* time)
{
    static int (*realClockGettime)(clockid_t, struct timespec*);
    if (realClockGettime == NULL)
        realClockGettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = realClockGettime(clock, time);
    if (result == 0 && stepBack != NULL && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        time->tv_sec -= (time_t)*stepBack;
    return result;
}

// Which descriptors are timers on the system clock (the process's descriptors are numbered low).
enum { trackedTimers = 4096 };
static volatile char realtimeTimer[trackedTimers];

int timerfd_create(int clock, int flags)
{
    static int (*realCreate)(int, int);
    if (realCreate == NULL)
        realCreate = (int (*)(int, int))dlsym(RTLD_NEXT, "timerfd_create");
    const int fd = realCreate(clock, flags);
    if (fd >= 0 && fd < trackedTimers)
        realtimeTimer[fd] = clock == CLOCK_REALTIME;
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old)
{
    static int (*realSettime)(int, int, const struct itimerspec*, struct itimerspec*);
    if (realSettime == NULL)
        realSettime =
            (int (*)(int, int, const struct itimerspec*, struct itimerspec*))dlsym(RTLD_NEXT, "timerfd_settime");
    struct itimerspec shifted = *value;
    const int onSystemClock = fd >= 0 && fd < trackedTimers && realtimeTimer[fd];
    if (stepBack != NULL && onSystemClock && (flags & TFD_TIMER_ABSTIME) != 0 &&
        (shifted.it_value.tv_sec != 0 || shifted.it_value.tv_nsec != 0))
        shifted.it_value.tv_sec += (time_t)*stepBack;
    return realSettime(fd, flags, &shifted, old);
}

time_t time(time_t* result)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (result != NULL)
        *result = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval* restrict time, void* restrict zone)
{
    (void)zone;
    struct timespec now;
    const int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0) {
        time->tv_sec = now.tv_sec;
        time->tv_usec = now.tv_nsec / 1000;
    }
    return result;
}
