/* Test-only, never shipped: preloaded into the wine processes of the HID
 * path test. The sandbox's /sys/class/hidraw is a tmpfs, which libudev
 * refuses for not being sysfs; under that tree, and nowhere else, statfs and
 * fstatfs answer with sysfs's magic, so that winebus takes the sandbox's
 * hidraw device for a real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#define SYSFS_MAGIC 0x62656572
#define TMPFS_MAGIC 0x01021994

static const char tree[] = "/sys/class/hidraw";

static int under_tree(const char* path) {
    const size_t n = sizeof(tree) - 1;
    return path != NULL && strncmp(path, tree, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static int fd_path(int fd, char* path, size_t n) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(link, path, n - 1);
    if (k <= 0) return 0;
    path[k] = '\0';
    return 1;
}

/* Both structures, the plain and the 64-bit one, have f_type first. */
#define ANSWER_SYSFS(path, s)                                                 \
    do {                                                                      \
        if (under_tree(path) && (s)->f_type == TMPFS_MAGIC) (s)->f_type = SYSFS_MAGIC; \
    } while (0)

#define WRAP_STATFS(name, type)                                              \
    int name(const char* path, type* s) {                                    \
        static int (*real)(const char*, type*);                              \
        if (real == NULL) real = (int (*)(const char*, type*))dlsym(RTLD_NEXT, #name); \
        const int r = real(path, s);                                         \
        char full[PATH_MAX];                                                 \
        if (r == 0) ANSWER_SYSFS(realpath(path, full) != NULL ? full : path, s); \
        return r;                                                            \
    }

#define WRAP_FSTATFS(name, type)                                             \
    int name(int fd, type* s) {                                              \
        static int (*real)(int, type*);                                      \
        if (real == NULL) real = (int (*)(int, type*))dlsym(RTLD_NEXT, #name); \
        const int r = real(fd, s);                                           \
        char path[PATH_MAX];                                                 \
        if (r == 0 && fd_path(fd, path, sizeof path)) ANSWER_SYSFS(path, s); \
        return r;                                                            \
    }

WRAP_STATFS(statfs, struct statfs)
WRAP_STATFS(statfs64, struct statfs64)
WRAP_FSTATFS(fstatfs, struct statfs)
WRAP_FSTATFS(fstatfs64, struct statfs64)
