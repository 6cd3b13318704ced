// Preloaded into the gateway by tests that kill it in the middle of a save. When the process
// creates a file (open with O_CREAT) whose path holds RVX_TEST_PAUSE_AT_CREATE, or is about to
// rename a file whose path holds RVX_TEST_PAUSE_AT_RENAME, it writes "paused" to standard error
// and stops there for good, so that the test kills it at exactly that point.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void pauseIfNamed(const char* variable, const char* path)
{
    const char* part = getenv(variable);
    if (part == NULL || *part == '\0' || path == NULL || strstr(path, part) == NULL)
        return;
    static const char note[] = "paused\n";
    (void)!write(STDERR_FILENO, note, sizeof note - 1);
    for (;;)
        pause();
}

typedef int (*OpenFunction)(const char*, int, ...);

static int openAndPause(const char* name, const char* path, int flags, mode_t mode)
{
    const OpenFunction real = (OpenFunction)dlsym(RTLD_NEXT, name);
    const int fd = real(path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0)
        pauseIfNamed("RVX_TEST_PAUSE_AT_CREATE", path);
    return fd;
}

static mode_t modeArgument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openAndPause("open", path, flags, mode);
}

// Where files are opened with 64-bit offsets by name (32-bit builds), the same function.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int rename(const char* from, const char* to)
{
    pauseIfNamed("RVX_TEST_PAUSE_AT_RENAME", from);
    int (*const real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
