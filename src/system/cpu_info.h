// Board and processor description as the target boards' kernel publishes it in
// "/proc/cpuinfo": processor, revision, speed estimate, the board's identity, the
// bus clocks and the boot loader's version. Every value stays the text of the
// file ("400 MHz"); a field whose line is missing stays empty.
//
// DemoCpuInfo is the same record filled with fixed demonstration values, for
// machines whose kernel does not publish these lines.
#pragma once

#include "esl/esl_string.h"

class CpuInfo {
public:
    // All fields empty, then filled from "/proc/cpuinfo" (an unreadable file
    // leaves them empty).
    CpuInfo();
    virtual ~CpuInfo();

    // Stores value in the field whose key equals key exactly (letter case
    // counts); other keys are ignored.
    void set(const char* key, const char* value);
    void set_board(const char* value) { set("board", value); }
    void set_serial_number(const char* value) { set("serial number", value); }

    ESL_String cpu;           // "cpu"
    ESL_String revision;      // "revision"
    ESL_String bogomips;      // "bogomips"
    ESL_String vendor;        // "vendor"
    ESL_String machine;       // "machine"
    ESL_String board;         // "board"
    ESL_String serial_number; // "serial number"
    ESL_String hw_revision;   // "hw revision"
    ESL_String manufactured;  // "manufactured"
    ESL_String assembly;      // "assembly"
    ESL_String cpld;          // "CPLD"
    struct Clocks {
        ESL_String vco; // "VCO clock"
        ESL_String cpu; // "CPU clock"
        ESL_String plb; // "PLB clock"
        ESL_String opb; // "OPB clock"
        ESL_String ebc; // "EBC clock"
        ESL_String pci; // "PCI clock"
    } clocks;
    struct Boot {
        ESL_String version;    // "boot version"
        ESL_String build;      // "boot build"
        ESL_String date;       // "boot date"
        ESL_String build_host; // "boot build host"
    } boot;

private:
    ESL_String* field(const char* key);
    void read_proc_cpuinfo();
};

// The record with fixed demonstration values, whatever the file gave; the
// manufacturing date is today's local date ("05Mar2004").
class DemoCpuInfo : public CpuInfo {
public:
    DemoCpuInfo();
};
