// Stack dumps and process signalling, two debugging services.
//
// print_stack_dump writes the return addresses of the calling thread as symbol
// lines to the error log; print_stack_dump_from_signal does the same inside the
// fatal-signal report (the entry hands it to QD::CrashReportInfo::setStackDump). print_stack_dump_symbolic translates the
// addresses into function names and source places with the "addr2line" tool.
// kill_processes signals a target, waits briefly for the signal handler's
// acknowledgement (fatal_signal_seen), then signals every process of this
// program's name that is this process or one of its children; other programs of
// the same name are never signalled.
#pragma once

#include "esl/esl_string.h"

#include <sys/types.h>

// "========= stackdump start ========", one symbol line per frame of the caller,
// "========= stackdump end   ========", through the global log's error output.
// A dump asked for while one runs (in any thread) prints "Recurcive stack dump
// call" on standard output instead.
void print_stack_dump();

// The same dump for the fatal-signal report, safe inside a signal handler: the
// symbol lines are made by the C library's backtrace_symbols_fd into a pipe and
// read back into a fixed buffer, and each line goes through the emergency log
// (core/emergency_log.h), so nothing allocates or waits for a lock. A dump asked
// for while one runs is skipped. The entry hands this one to the report.
void print_stack_dump_from_signal();

// Records the program's path for the symbolic form: as given when absolute,
// else relative to the working directory ("./" dropped). The other two
// arguments are kept but not used.
void stack_dump_init(const char* program, int argc, char** argv);

// " <function> at <file>:<line>" per frame of the caller on standard output (the
// C library's symbol text where addr2line knows no place). Not for two threads
// at once.
void print_stack_dump_symbolic();

// The process's name as the first line of "/proc/<name>/status" shows it
// (without the "Name:\t" label, with its line feed); empty when it cannot be read.
// name: a process id or "self".
ESL_String get_process_name(const char* name);

// Signals target (when not 0; a thread of this process gets the signal itself)
// and waits up to about 100 ms for the acknowledgement, then signals every
// process of this program's name that is this process or its child. Messages go
// to standard error.
void kill_processes(int signal, pid_t target);
