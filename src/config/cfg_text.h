// The settings text: the reader of its sections, the builder of a text in a
// fixed buffer, and the rendering and loading of the text of one save area.
//
// A text is a series of sections, each a header line "[NAME]" (the '[' in the
// first column, the name compared without regard to case, the rest of the line
// ignored) followed by "KEY=value" lines, read by the ini section reader
// (esl/esl_ini.h): any run of CR and LF ends a line, blanks around the key and
// after the "=" are dropped, the value keeps its trailing blanks. Of two sections
// of one name the first counts, of two equal keys in a section the first.
//
// Save area 0 (main settings) holds HW_CONFIG, VLAN_CONFIG (phone boards only),
// NET_CONFIG, SIP_CONFIG, AUDIO_INFO, GENERAL_INFO, ADDRESS_BOOK and QD7_CONFIG;
// save area 1 MISC_CONFIG, DIALED_NUMBERS and RECVED_NUMBERS (each only when not
// empty) and QD7_CONFIG2. The last section of each holds SERIAL_NO, which must
// equal the phone's serial number exactly for the text to count at all.
#pragma once

#include "config/cfg_keys.h"
#include "config/section_readers.h"
#include "core/qd_string.h"
#include "esl/esl_ini.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Reads the sections of one text (not owned, need not end with a NUL).
class CfgTextReader : public CfgKeySource {
public:
    // Room for the entries of one section: at most 16383 bytes of "key=value"
    // entries with their NULs, and the final NUL.
    static constexpr size_t kSectionBufferSize = 16384;

    CfgTextReader(const char* text, size_t length);
    ~CfgTextReader() override;
    CfgTextReader(const CfgTextReader&) = delete;
    CfgTextReader& operator=(const CfgTextReader&) = delete;

    // From now on every section reads as absent.
    void Invalidate() { valid = 0; }
    bool IsValid() const { return valid != 0; }

    // Loads the first section of that name (logged "got [%s]" or "n/a [%s]");
    // its raw length, 0 when it is absent or holds no entry. Afterwards the
    // entries are those of this section (none when absent).
    int GetSection(const char* name);
    // Index of the first entry of the loaded section whose key equals key
    // without regard to case; -1 when none.
    int FindKey(const char* key) const { return entries.FindKey(key); }
    bool FindValue(const char* key, QD::String& value) const override { return entries.FindValue(key, value); }
    const ESL_Pointer_Vector<ESL_String>& Entries() const { return entries.entries(); }

private:
    uint8_t valid;
    CfgEntryList entries;
    ini_buffer cursor;
    char* section_buf;
    int section_len;
    const char* text;
    size_t text_len;
};

// Builds a text in a buffer of fixed capacity (not owned). A line that does not
// fit, and every line after it, is dropped and the overflow flag set: the buffer
// then holds a prefix of the text that ends at a line end.
class CfgTextBuffer : public CfgKeySink {
public:
    // Zero-fills the whole buffer.
    CfgTextBuffer(char* buffer, uint32_t capacity);

    void Append(const QD::String& line) override;
    // Bytes appended so far (the text without its NUL).
    uint32_t Length() const { return used; }
    bool Overflow() const { return overflow != 0; }

private:
    char* buffer;
    uint32_t used;
    uint32_t capacity;
    uint8_t overflow;
};

// The validity sections of save areas 0 and 1.
extern const char* const kMainValiditySection;    // "QD7_CONFIG"
extern const char* const kNumberListsValiditySection; // "QD7_CONFIG2"

// Writes the text of save area 0 or 1 from the records, each section under its
// own read guard, the validity section with SERIAL_NO = serial last.
void RenderSettingsText(CfgKeySink& out, int area, const QD::String& serial);

// What a start would keep of a text of save area 0: the text read into fresh
// records, as a start reads it but in a trial read (CfgTrialRead: neither the
// records in use nor anything above the store is touched), and written to out as
// the store writes the settings, without the validity section. Before the lines
// of a section, asked(section, key) is told every key its reader looked for.
// With `only`, the section of that name (upper case) alone.
void ReadBackSettingsText(const char* text, size_t length, CfgKeySink& out,
                          const std::function<void(const char* section, const char* key)>& asked,
                          const char* only = nullptr);

// Loads a text of save area 0 or 1 into the records and answers whether it was
// valid for serial. Area 0 reads every section through its write guard whether
// present or not (an invalid text gives every key its default), then clears the
// reboot flags that loading raised; area 1 reads only the sections present (an
// invalid text leaves the lists as they are). The area's modified flag is clear
// afterwards, so loading by itself never causes a save. A text that was never
// stored (stored false) is read the same way without being reported as corrupted.
bool ParseSettingsText(int area, const char* text, size_t length, const QD::String& serial, bool stored = true);

// Reads the section that the record names into its items (the DSP tuning).
void ReadGenericSection(CfgTextReader& reader, config_section& section);
