// Stand-in for the maker's log library: same arguments as __android_log_print.
#pragma once

#include <android/log.h>

#ifdef __cplusplus
extern "C" {
#endif

int __t_android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
