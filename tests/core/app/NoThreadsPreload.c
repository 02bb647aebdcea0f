// Preloaded into the program: once the file named by ZV_NO_THREADS_AFTER
// exists, every new thread is refused as the system refuses one at its
// limit (EAGAIN).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static char gFlag[4096];
static CreateFn gReal;

// Both once, before main: the program's threads may change the environment later.
__attribute__((constructor)) static void Prepare(void) {
    const char* path = getenv("ZV_NO_THREADS_AFTER");
    if (path && strlen(path) < sizeof gFlag) strcpy(gFlag, path);
    gReal = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (!gReal || (gFlag[0] && access(gFlag, F_OK) == 0)) return EAGAIN;
    return gReal(thread, attr, start, arg);
}
