/*
 * sched_stubs.c - the scheduling calls the library's refill thread makes,
 * which emscripten's C library lacks without thread support. The web build
 * has no device, so no refill thread ever starts; these refuse, as a system
 * without real-time scheduling does.
 */
#include <errno.h>
#include <pthread.h>
#include <sched.h>

int sched_get_priority_min(int policy)
{
    (void)policy;
    return -1;
}

int sched_get_priority_max(int policy)
{
    (void)policy;
    return -1;
}

int pthread_setschedparam(pthread_t thread, int policy, const struct sched_param *param)
{
    (void)thread;
    (void)policy;
    (void)param;
    return EPERM;
}
