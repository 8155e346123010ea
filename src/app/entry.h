// The process entry: options, log file, banner, and the phone run inside a
// handler that catches every exception.
#pragma once

// Writes the usage text to standard error.
void PrintUsage();

// The body of main with the phone's run as a parameter (main passes RunPhone).
// Returns 0, 1 when an exception ended the run, or ends the process with exit
// code 75 when a restart was requested.
typedef int (*Run_Phone_Function)(int argc, char** argv);
int EntryMain(int argc, char** argv, Run_Phone_Function run_phone);
