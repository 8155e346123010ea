#include "config/cfg_keys.h"


void CfgKeySink::WriteSectionHeader(const char* name) { Append(QD::String().format("\n[%s]\n", name)); }

void CfgKeySink::WriteKeyString(const char* key, const char* text) {
    Append(QD::String().format("%s=%s\n", key, text ? text : ""));
}

void CfgKeySink::WriteKeyInt(const char* key, int32_t value) {
    Append(QD::String().format("%s=%d\n", key, int(value)));
}

void CfgKeySink::WriteKeyUShort(const char* key, uint32_t value) {
    Append(QD::String().format("%s=%hu\n", key, static_cast<unsigned short>(value & 0xFFFF)));
}

void CfgKeySink::WriteKeyLong(const char* key, long value) { Append(QD::String().format("%s=%ld\n", key, value)); }

void CfgKeySink::WriteKeyBool(const char* key, bool value) {
    Append(QD::String().format("%s=%s\n", key, value ? "Yes" : "No"));
}
