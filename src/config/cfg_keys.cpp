#include "config/cfg_keys.h"

#include <cstring>

void CfgKeySink::WriteSectionHeader(const char* name) { Append(QD::String().format("\n[%s]\n", name)); }

void CfgKeySink::WriteKeyString(const char* key, const char* text) {
    NoteKey(key, Form::Text);
    if (!text)
        text = "";
    // A line end inside a value would end the entry there and let the rest of the
    // value stand as lines (keys, section headers) of its own: only the value's
    // first line is written, which is all that a reader could get back anyway.
    const size_t length = std::strcspn(text, "\r\n");
    if (text[length] != 0) {
        QD::String first_line;
        first_line.assign(text, length);
        Append(QD::String().format("%s=%s\n", key, first_line.c_str()));
        return;
    }
    Append(QD::String().format("%s=%s\n", key, text));
}

void CfgKeySink::WriteKeyInt(const char* key, int32_t value) {
    NoteKey(key, Form::Int);
    Append(QD::String().format("%s=%d\n", key, int(value)));
}

void CfgKeySink::WriteKeyUShort(const char* key, uint32_t value) {
    NoteKey(key, Form::UShort);
    Append(QD::String().format("%s=%hu\n", key, static_cast<unsigned short>(value & 0xFFFF)));
}

void CfgKeySink::WriteKeyLong(const char* key, long value) {
    NoteKey(key, Form::Long);
    Append(QD::String().format("%s=%ld\n", key, value));
}

void CfgKeySink::WriteKeyBool(const char* key, bool value) {
    NoteKey(key, Form::Flag);
    Append(QD::String().format("%s=%s\n", key, value ? "Yes" : "No"));
}
