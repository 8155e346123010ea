// The few operating-system calls the foundation library and its users need by
// name: thread identity, thread-specific storage keys, the wall-clock time as an
// absolute deadline for timed waits, and the path and folder of the running program
// (files beside the program, such as "<program>.ini", are found from it).
#pragma once

#include "esl/esl_string.h"

#include <pthread.h>
#include <time.h>

class ESL_OS {
public:
    // The calling POSIX thread.
    static pthread_t current_thread_id();
    // Thread names are not kept at this level: always an empty text.
    static const char* current_thread_name();

    // A storage key without a key destructor; all bits set when none is left.
    static pthread_key_t create_tss_key();
    // True on success.
    static bool destroy_tss_key(pthread_key_t key);
    static bool set_tss_value(pthread_key_t key, void* p);
    static void* get_tss_value(pthread_key_t key);

    // The time of day; the nanoseconds are the microseconds times 1000.
    static void current_time(timespec* out);

    // The program's own path, or an empty string when it cannot be read.
    static ESL_String get_executable_path();
    // The folder part of path followed by "/" ("/usr/bin/app" -> "/usr/bin/",
    // "app" -> "./", "/" -> "//").
    static ESL_String get_directory(const char* path);
};
