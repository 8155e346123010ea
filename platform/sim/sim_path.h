// Simulation root: where the phone's absolute paths land on a PC.
//
// The phone opens fixed absolute paths (/dev/keypad, /proc/mtd, /etc/resolv.conf,
// /var/run/..., /tovb/...). When the environment variable QD_SIM_ROOT is set, every
// such path is redirected below that folder, so a simulation run or a test never
// touches the host's devices or configuration. When it is not set, paths are used
// as given (the phone itself).
#pragma once

#include <string>

namespace qd {
namespace sim {

// The simulation root without a trailing '/', or an empty string when QD_SIM_ROOT
// is unset or empty. The variable is read once, at the first use (the program's
// start does so before any thread runs); later changes of the environment count
// only through set_root.
std::string root();

// Sets QD_SIM_ROOT to path (null: removes it) and makes it the root from now on.
// It changes the environment: only while no other thread runs (a test's set-up).
void set_root(const char* path);

// True when a simulation root is set.
bool active();

// Maps an absolute path below /dev, /proc, /sys, /etc, /var or one of the phone's
// own folders to "$QD_SIM_ROOT<path>"; any other path, or every path when no root
// is set, comes back unchanged. Use this for anything that is written or created.
std::string map_path(const std::string& path);

// As map_path, for reading only: a file under /proc or /sys that the simulation
// root does not provide falls back to the host's own (read-only kernel figures such
// as /proc/self/stat). Paths under /dev, /etc and /var never fall back.
std::string map_read_path(const std::string& path);

// True when path lies in one of the folders that map_path redirects, or is one of
// the single files it redirects ("/tmp/reset.conf", the reset-cause marker, and
// "/tmp/resolv.conf", the resolver's name servers).
bool is_mapped_folder(const std::string& path);

// The program's own path: QD_EXE_PATH when set, else the target of
// /proc/self/exe. Files that live beside the program ("<exe>.ini", config.ini,
// env.ini, i18n/) are found from it. Empty when neither can be read.
std::string exe_path();

// QD_EXE_PATH, empty when unset; read once, at the first use, as the root is.
std::string exe_path_override();
// Sets QD_EXE_PATH to path (null: removes it) and makes it the override from now
// on; as set_root, only while no other thread runs.
void set_exe_path(const char* path);

// The folder of exe_path() with a trailing '/', or "./" when it has none.
std::string exe_dir();

} // namespace sim
} // namespace qd
