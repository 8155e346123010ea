// The lines of one section of a settings text as the records write it: the
// section header and one "key=value" line per setting, in the value forms of the
// text (integers in decimal, 16-bit values of their low bits, flags "Yes"/"No").
// The settings text builder derives from it; tests collect the lines. Reading is
// CfgKeySource (config/section_readers.h).
#pragma once

#include "core/qd_string.h"

#include <cstdint>

class CfgKeySink {
public:
    // The form a key's value is written in.
    enum class Form { Text, Int, UShort, Long, Flag };

    virtual ~CfgKeySink() = default;

    // Takes one complete line (with its line end).
    virtual void Append(const QD::String& line) = 0;
    // Told the key and the form of its value before the key's line is appended
    // (a sink that checks a text by the forms of its keys learns them here).
    virtual void NoteKey(const char* /*key*/, Form /*form*/) {}

    void WriteSectionHeader(const char* name);              // "\n[%s]\n"
    void WriteKeyString(const char* key, const char* text); // "%s=%s\n", the first line of text
    void WriteKeyInt(const char* key, int32_t value);       // "%s=%d\n"
    void WriteKeyUShort(const char* key, uint32_t value);   // "%s=%hu\n", low 16 bits
    void WriteKeyLong(const char* key, long value);         // "%s=%ld\n"
    void WriteKeyBool(const char* key, bool value);         // "%s=Yes\n" or "%s=No\n"
};
