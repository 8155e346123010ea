// The test terminal's commands on the program as a whole (the handlers are rows
// of tterm_cmd_table, diag/test_commands.h): "version", "mem" (heap figures with
// their changes since the previous and the first call), "top" (the machine's
// processor shares over one second), "bt" (every thread prints its stack trace),
// "test" (the largest block the heap gives, up to 2 GiB), the profiler's
// "pit_print", "pit_start" and "pit_stop", and "power".
#pragma once

#include "core/shell.h"

#include <cstdint>
#include <string>

// What "mem" shows of the heap: the bytes the main heap took from the system and
// the bytes allocated now.
struct HeapFigures {
    uint64_t total = 0;
    uint64_t allocated = 0;
};

// Where "mem" takes its figures; by default glibc's heap statistics (mallinfo2).
// Tests install their own; null restores the default. Returns the one before.
using HeapReader = HeapFigures (*)();
HeapReader set_heap_reader(HeapReader reader);

// A figure of "mem": 999, 1.000, 1.234.567 (groups of three digits below the
// first, each after a full stop).
std::string mem_figure(uint64_t n);

// "bt": sends the trace signal (SIGUSR1) to every thread of the process, one at
// a time, each after the one before acknowledged it (or 100 ms passed); its
// handler prints that thread's stack trace. The number of threads signalled.
int signal_every_thread();

void cmd_version(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_mem(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_top(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_bt(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_test(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_pit_print(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_pit_start(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_pit_stop(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_power(int argc, char** argv, const Shell_Cmnd_Context* cmd);
