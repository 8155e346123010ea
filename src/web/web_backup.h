// Backup and restore of the main settings text from the maintenance pages.
//
// The download "/qd7_flash.cfg" sends the settings in use as the store writes
// them, without the phone's serial section, lines ended by CR LF: always a file
// that the restore takes as it is. The restore collects an uploaded text (CR
// bytes dropped, at most 65536 bytes less room for the serial section), reads it
// as the phone reads its own download (a byte-order mark before the first line
// and blanks at line ends change nothing), refuses a file cut short, a line the
// store would not read as it shows and what the store would not take at the next
// start, replaces any serial section of the file by the phone's own, stores it
// and sends the browser to "Reboot"; main settings saves are held back until the
// restart, which comes by itself (restoreRestart) when the reboot page is never
// loaded.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include <cstddef>
#include <cstdint>
#include <string>

class BackupCfgTemplateData : public TemplateData {
public:
    ~BackupCfgTemplateData() override = default;
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class RestoreCfgTemplateData : public TemplateData {
public:
    ~RestoreCfgTemplateData() override = default;
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

// The restore's state: the message shown once, the collecting buffer (65536
// bytes while an upload collects), its fill and the room kept for the serial
// section (with its zero byte); set when a file did not fit.
extern std::string restoreMessage;
extern char* restoreBuffer;
extern int32_t restoreLength;
extern int32_t restoreReserve;
extern bool restoreTooLarge;
constexpr int32_t kRestoreBufferSize = 65536;

void pageMaint_BackCfg(HTTP& request);
// The download; true (answered).
bool BackupCfg_cbk(HTTP& request);
void downloadSettings(HTTP& request);
void pageMaint_RestCfg(HTTP& request);
// The parser's callback of the restore page: collects the bytes, CR dropped.
bool restoreWriteBlock(const char* data, int length);
void formMaint_RestCfg(HTTP& request);
// Writes "\n[QD7_CONFIG]\nSERIAL_NO=<serial>\n" and a zero byte at buffer; the
// length without the zero byte.
int writeSerialSection(char* buffer);
// Frees the buffer of an upload that never reached its form handler.
void releaseRestoreBuffer();

// The text to store from what was collected, with a byte-order mark before its
// first line and the blanks (spaces, tabs) at the end of every line dropped:
// refused (false, the message) when it did not fit, holds a zero byte or none of
// the main sections ("not a settings file"), or is not whole as a download of the
// settings the store writes is ("incomplete", as a copy of one cut at any byte):
// the ADDRESS_BOOK section's header, and an empty line last once the file's
// serial sections are dropped. Refused too, with a message that names the line
// and what to change, when a line would not be read as it shows: a header of no
// section the store reads, a "[" with something before it, a line that is neither
// a header nor "KEY=value", a line before the first section, a byte-order mark
// inside, or a value of a key the store writes that it would store otherwise (a
// number not written in digits as the store writes it or out of the key's range,
// a flag other than Yes or No, a country or clock or date format not in its
// list). Otherwise the phone's own serial section is appended, and the result is
// one the store takes with that serial number.
// As with provisioning, GENERAL_INFO's DEBUG_SOCKETS and UTM switch on only when
// the phone was started with "-rt" and "-t" (or they are on already): otherwise
// their lines are dropped (logged), so that they stay off.
bool prepareRestoreText(const char* collected, size_t length, bool tooLarge, const QD::String& serial,
                        std::string* text, std::string* message);
