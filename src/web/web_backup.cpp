#include "web/web_backup.h"

#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/program_options.h"
#include "esl/esl_singleton.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web/web_start.h"
#include "web/web_upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

std::string restoreMessage;
char* restoreBuffer = nullptr;
int32_t restoreLength = 0;
int32_t restoreReserve = 0;
bool restoreTooLarge = false;

namespace {

QDConfigManager* store() { return ESL_Singleton<QDConfigManager>::instance(); }

constexpr const char* kSerialSection = "QD7_CONFIG";
const char* const kMainSections[] = {"HW_CONFIG",  "VLAN_CONFIG",  "NET_CONFIG",  "SIP_CONFIG",
                                     "AUDIO_INFO", "GENERAL_INFO", "ADDRESS_BOOK"};
// The last section of the settings the store writes.
constexpr const char* kLastSection = "ADDRESS_BOOK";
// How every download begins.
constexpr const char* kDownloadStart = "\n[HW_CONFIG]\n";

constexpr const char* kNotSettings = "Selected file is not a settings file";
constexpr const char* kIncomplete =
    "Selected settings file is incomplete: a whole one ends with its address book and an empty line. "
    "Nothing was stored";

// Whether a line is a header the settings reader takes for the section: '[' first,
// then the name (a character may differ from the name's by 32 either way, as the
// reader compares), then ']'.
bool is_header_of(const char* line, size_t length, const char* name) {
    if (length < 2 || line[0] != '[')
        return false;
    size_t i = 1;
    for (const char* wanted = name; *wanted; ++wanted, ++i) {
        if (i >= length)
            return false;
        int c = static_cast<unsigned char>(line[i]);
        int w = static_cast<unsigned char>(*wanted);
        if (!(c == w || c - w == 32 || w - c == 32))
            return false;
    }
    return i < length && line[i] == ']';
}

// The keys of GENERAL_INFO that open the phone to remote access, and the option
// without which a settings file may not switch them on (as for provisioning).
struct RemoteAccessKey {
    const char* key;
    bool general_cfg::*field;
    const char* option;
};
const RemoteAccessKey kRemoteAccessKeys[] = {
    {"DEBUG_SOCKETS", &general_cfg::debug_sockets, "-rt"},
    {"UTM", &general_cfg::utm, "-t"},
};

// The line's key as the settings reader takes it: blanks before it and before
// the "=" left out; false for a line without "=" or with an empty key.
bool key_of(const char* line, size_t length, std::string* key) {
    size_t at = 0;
    while (at < length && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    const char* equal = static_cast<const char*>(std::memchr(line + at, '=', length - at));
    if (!equal)
        return false;
    size_t end = size_t(equal - line);
    while (end > at && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    key->assign(line + at, end - at);
    return end > at;
}

// Drops every line of the GENERAL_INFO sections that the reader would take for
// the key, so that the store reads the key's default (off).
std::string without_general_key(const std::string& text, const char* name) {
    std::string out;
    bool general = false;
    std::string key;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        const char* line = text.data() + at;
        const size_t length = end - at;
        if (length > 0 && line[0] == '[')
            general = is_header_of(line, length, "GENERAL_INFO");
        const bool drop = general && line[0] != '[' && key_of(line, length, &key) && ::strcasecmp(key.c_str(), name) == 0;
        // The line's own end goes with it.
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n'))
            ++end;
        if (!drop)
            out.append(text, at, end - at);
        at = end;
    }
    return out;
}

// The value of a GENERAL_INFO key as the store would load it (off when absent).
bool general_flag(const std::string& text, const char* key) {
    CfgTextReader reader(text.data(), text.size());
    return reader.GetSection("GENERAL_INFO") > 0 && reader.GetKeyBool(key, false);
}

// A restored file switches remote access on only where the phone was started
// with the option that asks for it; switching it off is always taken. False when
// the file could not be made to keep it off.
bool keep_remote_access(std::string* text) {
    for (const RemoteAccessKey& access : kRemoteAccessKeys) {
        if (!general_flag(*text, access.key))
            continue;
        bool current;
        {
            general_info_RA general;
            current = (*general).*access.field;
        }
        if (current || GetOption(access.option))
            continue;
        store()->warning("%s=Yes of a restored settings file refused: the phone was not started with %s", access.key,
                         access.option);
        *text = without_general_key(*text, access.key);
        if (general_flag(*text, access.key))
            return false;
    }
    return true;
}

} // namespace

QD::String BackupCfgTemplateData::getValue(const QD::String& name) {
    return maintPageValue(name, "Maint_BackCfg", nullptr);
}

QD::String RestoreCfgTemplateData::getValue(const QD::String& name) {
    return maintPageValue(name, "Maint_RestCfg", &restoreMessage);
}

int writeSerialSection(char* buffer) {
    const QD::String serial = store()->GetSerialNo();
    return std::sprintf(buffer, "\n%s\n%s=%s\n", "[QD7_CONFIG]", "SERIAL_NO", serial.c_str());
}

void releaseRestoreBuffer() {
    delete[] restoreBuffer;
    restoreBuffer = nullptr;
    restoreLength = 0;
    restoreTooLarge = false;
}

void pageMaint_BackCfg(HTTP& request) {
    BackupCfgTemplateData data;
    showMaintPage(request, "Maint_BackCfg", data, 9);
}

bool BackupCfg_cbk(HTTP& request) {
    websTrace(4, "BackupCfg_cbk -- output header\n");
    // The settings hold passwords: the browser keeps no copy in its cache.
    writeResponseHeader(request, "application/config", QD::String("Cache-Control: no-store\r\n"));
    websTrace(4, "BackupCfg_cbk -- output config\n");
    std::unique_ptr<char[]> buffer(new char[kRestoreBufferSize]);
    int read = store()->LoadConfig(buffer.get(), kRestoreBufferSize, 0);
    // The text ends at its zero byte.
    const size_t length = read > 0 ? ::strnlen(buffer.get(), size_t(read)) : 0;
    const char* text = buffer.get();
    std::string body;
    size_t at = 0;
    while (at < length) {
        if (length - at > 12 && std::memcmp(text + at, "[QD7_CONFIG]", 12) == 0)
            break;
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        if (!end)
            break; // an unterminated last line is not sent
        std::string line(text + at, size_t(end - (text + at)));
        websTrace(4, "%s\n", line.c_str());
        body += line;
        body += "\r\n";
        at = size_t(end - text) + 1;
    }
    if (!body.empty())
        request.write(QD::String(body.c_str()));
    websTrace(4, "BackupCfg_cbk -- done\n");
    return true;
}

void downloadSettings(HTTP& request) { BackupCfg_cbk(request); }

void pageMaint_RestCfg(HTTP& request) {
    releaseRestoreBuffer();
    RestoreCfgTemplateData data;
    showMaintPage(request, "Maint_RestCfg", data, 10, restoreWriteBlock);
}

bool restoreWriteBlock(const char* data, int length) {
    if (!restoreMessage.empty())
        return false;
    if (!restoreBuffer) {
        restoreBuffer = new char[kRestoreBufferSize];
        restoreReserve = writeSerialSection(restoreBuffer) + 1;
        std::memset(restoreBuffer, 0, kRestoreBufferSize);
        restoreLength = 0;
        restoreTooLarge = false;
    }
    for (int i = 0; i < length; ++i) {
        if (data[i] == '\r')
            continue; // CR bytes take no room
        if (restoreLength >= kRestoreBufferSize - restoreReserve) {
            restoreTooLarge = true;
            return false;
        }
        restoreBuffer[restoreLength++] = data[i];
    }
    return true;
}

bool prepareRestoreText(const char* collected, size_t length, bool tooLarge, const QD::String& serial,
                        std::string* text, std::string* message) {
    text->clear();
    if (tooLarge) {
        *message = "Settings file is too large";
        return false;
    }
    if (std::memchr(collected, 0, length)) {
        *message = kNotSettings;
        return false;
    }
    // The file's own serial sections go: the store would take the first one.
    bool dropping = false;
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(std::memchr(collected + at, '\n', length - at));
        const size_t line_end = end ? size_t(end - collected) + 1 : length;
        const char* line = collected + at;
        if (line[0] == '[')
            dropping = is_header_of(line, line_end - at, kSerialSection);
        if (!dropping)
            text->append(line, line_end - at);
        at = line_end;
    }
    bool main_section = false;
    {
        CfgTextReader reader(text->data(), text->size());
        for (const char* name : kMainSections)
            main_section = main_section || reader.GetSection(name) > 0;
    }
    // The address book's header (an address book with no entry is written as
    // its header alone, which the reader takes for an absent section).
    bool last_section = false;
    for (size_t at = 0; at < text->size() && !last_section;) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos)
            end = text->size();
        last_section = is_header_of(text->data() + at, end - at, kLastSection);
        at = end + 1;
    }
    // A copy cut short loses what came after the cut, and the store gives every
    // key it lacks its default at the next start (a static address among them).
    // The settings the store writes end with the address book, and their download
    // with the empty line that stood before the serial section: the only empty
    // line after the address book's header. A cut at any byte loses one or the
    // other.
    const bool whole = last_section && text->size() >= 2 && text->compare(text->size() - 2, 2, "\n\n") == 0;
    if (!whole) {
        const size_t start = std::min(length, std::strlen(kDownloadStart));
        const bool download_start = std::memcmp(collected, kDownloadStart, start) == 0;
        *message = main_section || last_section || download_start ? kIncomplete : kNotSettings;
        text->clear();
        return false;
    }
    if (!main_section || !keep_remote_access(text)) {
        *message = kNotSettings;
        text->clear();
        return false;
    }
    *text += "\n[QD7_CONFIG]\nSERIAL_NO=";
    *text += serial.c_str();
    *text += "\n";
    // What the store checks at its start.
    CfgTextReader reader(text->data(), text->size());
    QD::String stored;
    if (serial.empty() || reader.GetSection(kSerialSection) <= 0 || !reader.FindValue("SERIAL_NO", stored) ||
        stored != serial) {
        *message = kNotSettings;
        text->clear();
        return false;
    }
    return true;
}

void formMaint_RestCfg(HTTP& request) {
    websTrace(3, "formMaint_RestCfg: QUERY=%s\n", request.query().c_str());
    uploadParser.Fini();
    if (!restoreBuffer) {
        if (restoreMessage.empty()) {
            restoreMessage = "Couldn't open file or file is empty";
            websTrace(0, "%s\n", restoreMessage.c_str());
        }
        redirectNext(request);
        return;
    }
    std::string text;
    std::string message;
    const bool taken = prepareRestoreText(restoreBuffer, size_t(restoreLength), restoreTooLarge, store()->GetSerialNo(),
                                          &text, &message);
    releaseRestoreBuffer();
    if (!taken) {
        restoreMessage = message;
        websTrace(0, "%s\n", restoreMessage.c_str());
        redirectNext(request);
        return;
    }
    const int size = int(text.size()) + 1;
    if (store()->StoreRestoredText(text.c_str(), size) != size) {
        restoreMessage = "Unable to store settings";
        websTrace(0, "%s\n", restoreMessage.c_str());
        redirectNext(request);
        return;
    }
    websTrace(2, "Settings restored (%d bytes); restarting\n", size);
    // The phone restarts by itself when the reboot page is never loaded: until
    // then the stored text waits, and changes made meanwhile are lost.
    restoreRestart.Start();
    redirectPage("Reboot", request);
}
