#include "web/web_backup.h"

#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/usable_settings.h"
#include "core/program_options.h"
#include "esl/esl_singleton.h"
#include "web/web_maint.h"
#include "web/web_pages.h"
#include "web/web_start.h"
#include "web/web_upload.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <strings.h>
#include <vector>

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
// The sections besides these that the store reads from a main settings text.
const char* const kOtherSections[] = {"QD7_CONFIG", "DSP"};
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

// A UTF-8 byte-order mark, which editors put before a text's first line.
constexpr const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether an editor left blanks at the ends of the file's lines: the phone
// writes none after a section header, on an empty line or after a value-less
// "KEY=" (the reader drops blanks after the "=" anyway), so blanks there are an
// editor's, and so are those at the ends of the other lines. Otherwise the
// blanks at line ends are the values' own (a password "pw end ").
bool padded_by_editor(const char* text, size_t length) {
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
        const size_t line_end = end ? size_t(end - text) : length;
        const char* line = text + at;
        const size_t size = line_end - at;
        at = line_end + 1;
        if (size == 0 || !is_blank(line[size - 1]))
            continue;
        if (line[0] == '[')
            return true;
        const char* equal = static_cast<const char*>(std::memchr(line, '=', size));
        const char* rest = equal ? equal + 1 : line;
        if (std::all_of(rest, line + size, is_blank))
            return true;
    }
    return false;
}

// The file as the restore reads it: a byte-order mark before its first line
// dropped, and the blanks at the end of every line where an editor left them
// (padded_by_editor). CR bytes were dropped as the file was collected.
std::string without_editor_marks(const char* collected, size_t length) {
    if (length >= 3 && std::memcmp(collected, kByteOrderMark, 3) == 0) {
        collected += 3;
        length -= 3;
    }
    if (!padded_by_editor(collected, length))
        return std::string(collected, length);
    std::string out;
    out.reserve(length);
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(std::memchr(collected + at, '\n', length - at));
        size_t line_end = end ? size_t(end - collected) : length;
        size_t kept = line_end;
        while (kept > at && is_blank(collected[kept - 1]))
            --kept;
        out.append(collected + at, kept - at);
        if (end)
            out += '\n';
        at = line_end + 1;
    }
    return out;
}

// Keys as the store writes them, section by section (names in upper case), with
// the form and the text of their values: of the settings in use, or of what a
// start would keep of a text, with the keys its readers look for.
class KeyForms : public CfgKeySink {
public:
    struct Written {
        Form form;
        std::string value;
    };
    KeyForms() { RenderSettingsText(*this, 0, store()->GetSerialNo()); }
    // What a start keeps of the text (of one section of it, when given).
    explicit KeyForms(const std::string& text, const char* only = nullptr) {
        ReadBackSettingsText(
            text.data(), text.size(), *this,
            [this](const char* section, const char* key) { asked_[upper(section)].insert(upper(key)); }, only);
    }
    // The key as the store writes it in the section; null for a key it does not
    // write there.
    const Written* find(const std::string& section, const std::string& key) const {
        auto in_section = keys.find(section);
        if (in_section == keys.end())
            return nullptr;
        auto found = in_section->second.find(upper(key));
        return found == in_section->second.end() ? nullptr : &found->second;
    }
    // Whether the section's reader looked for the key (read back only).
    bool asked(const std::string& section, const std::string& key) const {
        auto in_section = asked_.find(section);
        return in_section != asked_.end() && in_section->second.count(upper(key)) > 0;
    }
    // The sections written, in their order.
    const std::vector<std::string>& sections() const { return sections_; }
    void Append(const QD::String& line) override {
        const char* text = line.c_str();
        if (text[0] == '\n' && text[1] == '[') {
            section = upper(text + 2);
            section.erase(section.find(']'));
            sections_.push_back(section);
        } else if (written) {
            // "KEY=value\n"
            const char* value = std::strchr(text, '=');
            written->value = value ? std::string(value + 1, std::strcspn(value + 1, "\n")) : std::string();
        }
        written = nullptr;
    }
    void NoteKey(const char* key, Form form) override {
        written = &keys[section][upper(key)];
        written->form = form;
    }

private:
    static std::string upper(std::string text) {
        for (char& c : text)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    std::map<std::string, std::map<std::string, Written>> keys;
    std::map<std::string, std::set<std::string>> asked_;
    std::vector<std::string> sections_;
    std::string section;
    Written* written = nullptr;
};

// The value of a key in the form the store writes it, as the store would take it
// from the text; empty when the text is stored as it is.
std::string stored_as(CfgKeySink::Form form, const std::string& value) {
    QD::String stored;
    switch (form) {
    case CfgKeySink::Form::Text: return std::string();
    case CfgKeySink::Form::Int: stored.format("%d", int(int32_t(cfg_text_to_long(value.c_str())))); break;
    case CfgKeySink::Form::UShort:
        stored.format("%hu", static_cast<unsigned short>(static_cast<unsigned long>(cfg_text_to_long(value.c_str())) & 0xFFFF));
        break;
    case CfgKeySink::Form::Long: stored.format("%ld", cfg_text_to_long(value.c_str())); break;
    case CfgKeySink::Form::Flag:
        // "yes" and "no" in any letter case are the flag as written.
        if (::strcasecmp(value.c_str(), "yes") == 0 || ::strcasecmp(value.c_str(), "no") == 0)
            return std::string();
        stored = cfg_text_to_bool(value.c_str()) ? "Yes" : "No";
        break;
    }
    return stored.c_str() == value ? std::string() : std::string(stored.c_str());
}

// What is to be changed in a value of GENERAL_INFO that the store takes only from
// a list (the country, the clock and date formats); empty when it is taken.
std::string general_value_refused(const std::string& key, const std::string& value) {
    if (::strcasecmp(key.c_str(), "COUNTRY") == 0) {
        country_info_RA table;
        if (table->Find(QD::String(value.c_str())) >= 0)
            return std::string();
        return "is not a country the phone knows: write a name from the country list of the Regional settings page "
               "(letter case as there)";
    }
    struct Formats {
        const char* key;
        std::vector<const char*> accepted;
    };
    const Formats lists[] = {
        {"TIME_FMT", {general_cfg::TIME_FMT_24H, general_cfg::TIME_FMT_12H}},
        {"DATE_FMT", {general_cfg::DATE_FMT_MDY, general_cfg::DATE_FMT_DMY, general_cfg::DATE_FMT_YMD}},
    };
    for (const Formats& list : lists) {
        if (::strcasecmp(key.c_str(), list.key) != 0)
            continue;
        std::string choices;
        for (const char* accepted : list.accepted) {
            if (value == accepted)
                return std::string();
            choices += choices.empty() ? "" : " or ";
            choices += accepted;
        }
        return "is not a format the phone takes: write " + choices;
    }
    return std::string();
}

// The headers of the sections that every download holds (those the store
// writes) which the text lacks, as "[A], [B] and [C]"; empty when it has them all.
std::string missing_sections(const std::string& text) {
    std::vector<std::string> missing;
    const KeyForms written;
    for (const std::string& name : written.sections()) {
        if (name == kSerialSection)
            continue;
        bool found = false;
        for (size_t at = 0; at < text.size() && !found;) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            found = is_header_of(text.data() + at, end - at, name.c_str());
            at = end + 1;
        }
        if (!found)
            missing.push_back("[" + name + "]");
    }
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i)
        list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return list;
}

// What a start keeps of the key of a section with the number in the place of the
// file's value (from `begin` to `end`): whether it keeps the number as written.
bool keeps_number(std::string file, size_t begin, size_t end, const std::string& section, const std::string& key,
                  long number) {
    const std::string written = std::to_string(number);
    file.replace(begin, end - begin, written);
    const KeyForms kept(file, section.c_str());
    const KeyForms::Written* value = kept.find(section, key);
    return value && value->value == written;
}

// The numbers that a start keeps as written for the key, as the section's reader
// finds them with each in the file's value's place: "from A to B" or "of A or
// more"; empty when they form no single run of two or more with a least number.
std::string kept_numbers(const std::string& file, size_t begin, size_t end, const std::string& section,
                         const std::string& key) {
    constexpr long kLowest = -1, kHighest = 200;
    long first = 0, last = 0;
    bool found = false;
    for (long number = kLowest; number <= kHighest; ++number) {
        if (!keeps_number(file, begin, end, section, key, number))
            continue;
        if (number == kLowest || (found && number != last + 1))
            return std::string(); // no least number, or more than one run
        if (!found)
            first = number;
        found = true;
        last = number;
    }
    // A single number is no range of the key's own: another key's rule decides it.
    if (!found || first == last)
        return std::string();
    if (last < kHighest)
        return "from " + std::to_string(first) + " to " + std::to_string(last);
    for (long number : {1000L, 30000L})
        if (!keeps_number(file, begin, end, section, key, number))
            return std::string();
    return "of " + std::to_string(first) + " or more";
}

// Whether a key's values are kept out of messages (and the log they go to).
bool secret_key(const std::string& key) {
    std::string upper = key;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("PASSWORD") != std::string::npos;
}

// The values of the keys a start may not run with as it would keep them of the
// text (what the read-back writes).
RunSettings run_settings_of(const KeyForms& kept) {
    RunSettings run;
    const auto number = [&kept](const char* section, const char* key, long* out) {
        if (const KeyForms::Written* written = kept.find(section, key))
            *out = cfg_text_to_long(written->value.c_str());
    };
    const auto text = [&kept](const char* section, const char* key, std::string* out) {
        if (const KeyForms::Written* written = kept.find(section, key))
            *out = written->value;
    };
    number("SIP_CONFIG", "PHONE_SIP_PORT", &run.phone_sip_port);
    number("SIP_CONFIG", "RTP_START_PORT", &run.rtp_start_port);
    number("SIP_CONFIG", "REGISTRATION_EXPIRES", &run.registration_expires);
    number("SIP_CONFIG", "BACKUP_REG_EXPIRES", &run.backup_reg_expires);
    number("SIP_CONFIG", "SUBSCRIPTION_EXPIRES", &run.subscription_expires);
    std::string stun_server;
    text("NET_CONFIG", "STUN_SERVER", &stun_server);
    run.stun_server = IsStunServerSet(stun_server);
    number("NET_CONFIG", "STUN_SERVER_PORT", &run.stun_server_port);
    text("GENERAL_INFO", "TIMEZONE", &run.timezone);
    text("GENERAL_INFO", "LANGUAGE", &run.language);
    return run;
}

// Whether the settings reader reads every line of the file as it shows and a
// start keeps every value as the file shows it (the file as the restore reads
// it; text, what is to be stored of it). Each line is empty, a header of a
// section the store reads, or "KEY=value" inside a section, with no byte-order
// mark outside a value; and the value of every key that a section's reader looks
// for is the one a start keeps of the text (read back, the readers' own rules:
// form, range, list, the room of a section) or the one the phone has now, in
// every line of the key, and one the phone can run with (a start would run with
// a default in its place, config/usable_settings.h). Otherwise false, with a
// message that names the line and what to change.
bool read_as_shown(const std::string& file, const std::string& text, std::string* message) {
    const KeyForms forms;
    const KeyForms kept(text);
    // The values kept as shown that the phone cannot run with.
    std::vector<ReplacedSetting> unusable;
    RunnableSettings(run_settings_of(kept), &unusable);
    CfgTextReader reader(text.data(), text.size());
    std::string section; // upper case; empty before the first header
    bool first_of_name = false;
    std::set<std::string> sections_seen;
    std::set<std::string> keys_seen; // of the section's first part
    std::vector<std::string> entries; // what the reader keeps of it, in order
    size_t next_entry = 0;
    std::string key;
    int number = 0;
    for (size_t at = 0; at < file.size();) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = file.substr(at, end - at);
        const size_t line_at = at;
        at = end + 1;
        ++number;
        if (line.empty())
            continue;
        // The message quotes no value but those of numbers, flags and lists: a
        // line may hold a password.
        const std::string where = "Line " + std::to_string(number) + " of the file";
        const size_t equal = line[0] == '[' ? std::string::npos : line.find('=');
        const size_t mark = line.find(kByteOrderMark);
        // In a value it is a character of the value.
        if (mark != std::string::npos && (equal == std::string::npos || mark < equal)) {
            *message = where + " holds a byte-order mark, an invisible character that the phone would read as part "
                               "of the line: remove it";
            return false;
        }
        if (line[0] == '[') {
            section.clear();
            const auto take = [&](const char* name) {
                if (section.empty() && is_header_of(line.data(), line.size(), name))
                    section = name;
            };
            for (const char* name : kMainSections)
                take(name);
            for (const char* name : kOtherSections)
                take(name);
            if (section.empty()) {
                const size_t close = line.find(']');
                *message = where + ", " + line.substr(0, close == std::string::npos ? close : close + 1) +
                           ", names no section of the settings: correct the name or remove the section";
                return false;
            }
            first_of_name = sections_seen.insert(section).second;
            keys_seen.clear();
            entries.clear();
            next_entry = 0;
            if (first_of_name && reader.GetSection(section.c_str()) > 0)
                for (ESL_UINT32 i = 0; i < reader.Entries().size(); ++i)
                    entries.emplace_back(reader.Entries()[i].c_str());
            continue;
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            *message = where + " is not read as a section header: the line must begin with its [";
            return false;
        }
        if (!key_of(line.data(), line.size(), &key)) {
            *message = where + " is not read: a line holds a [SECTION] header or KEY=value";
            return false;
        }
        if (section.empty()) {
            *message = where + ", " + key + "=..., stands before the first section and is not read: move it into its "
                                            "section";
            return false;
        }
        // The reader drops the blanks after the "=".
        const size_t value_at = line.find_first_not_of(" \t", equal + 1);
        const std::string value = value_at == std::string::npos ? std::string() : line.substr(value_at);
        // The line as the section reader keeps it, unless it found no room for it.
        const bool dropped = first_of_name && !(next_entry < entries.size() && entries[next_entry] == key + "=" + value);
        if (first_of_name && !dropped)
            ++next_entry;
        std::string upper_key = key;
        for (char& c : upper_key)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        const bool repeated = !first_of_name || (!dropped && !keys_seen.insert(upper_key).second);
        // A key no reader looks for is not stored in any setting.
        if (!kept.asked(section, key))
            continue;
        const KeyForms::Written* stored = kept.find(section, key);
        const KeyForms::Written* current = forms.find(section, key);
        if (stored && stored->value == value && !dropped && !repeated) {
            for (const ReplacedSetting& bad : unusable) {
                if (section == bad.section && upper_key == bad.key) {
                    *message = where + ", " + key + "=" + value + ", cannot be used by the phone: " + bad.problem;
                    return false;
                }
            }
        }
        // A key the store does not write (an entry not in use), the value a start
        // keeps, or the value the phone has: the store's own download is always taken.
        // What the settings pages take from a person does not matter here: the phone
        // holds values that came by other ways (provisioning, DHCP, the test
        // terminal, an older settings file), and its download must come back
        // whole, after Factory Defaults too.
        if (!stored || stored->value == value || (!dropped && !repeated && current && current->value == value))
            continue;
        // A flag is read in any letter case.
        if (stored->form == CfgKeySink::Form::Flag && ::strcasecmp(stored->value.c_str(), value.c_str()) == 0)
            continue;
        const bool secret = secret_key(key);
        const std::string named = where + ", " + key + "=" + (secret ? std::string("...") : value) + ",";
        if (dropped) {
            *message = where + ", " + key + "=..., does not fit into the phone's settings: the lines of the [" +
                       section + "] section may hold " + std::to_string(CfgTextReader::kSectionBufferSize - 1) +
                       " characters together, one more for each line: shorten the value";
            return false;
        }
        if (repeated) {
            *message = where + ", " + key + "=..., repeats a key of the [" + section +
                       "] section with another value, and the phone reads only the first: remove the line or give it "
                       "the value of the first";
            return false;
        }
        const CfgKeySink::Form form = stored->form;
        const std::string rewritten = named + " would be stored as " + key + "=" + (secret ? "..." : stored->value);
        if (!stored_as(form, value).empty()) {
            *message = rewritten + ": write " +
                       (form == CfgKeySink::Form::Flag ? "Yes or No"
                                                       : "the number as the phone writes it: digits, a minus sign "
                                                         "first at most, no leading zero, within the setting's range");
            return false;
        }
        if (section == "GENERAL_INFO") {
            const std::string refused = general_value_refused(key, value);
            if (!refused.empty()) {
                *message = named + " " + refused;
                return false;
            }
        }
        if (form == CfgKeySink::Form::Text) {
            *message = rewritten + ": write a value as the phone's settings pages give it";
            return false;
        }
        const std::string numbers =
            kept_numbers(file, line_at + (value_at == std::string::npos ? line.size() : value_at), line_at + line.size(),
                         section, key);
        *message = rewritten + ": write a number " + (numbers.empty() ? "within the setting's range" : numbers);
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
    // The settings in use as the store writes them, which the restore takes as
    // they are: a stored text the store did not write (a first one, one edited by
    // hand) may lack sections or end otherwise.
    std::unique_ptr<char[]> buffer(new char[kRestoreBufferSize]);
    CfgTextBuffer rendered(buffer.get(), uint32_t(kRestoreBufferSize));
    RenderSettingsText(rendered, 0, store()->GetSerialNo());
    if (rendered.Overflow())
        websTrace(0, "BackupCfg_cbk: the settings do not fit into %d bytes; the download is cut\n",
                  int(kRestoreBufferSize));
    const size_t length = rendered.Length();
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
    const std::string file = without_editor_marks(collected, length);
    // The file's own serial sections go: the store would take the first one.
    bool dropping = false;
    for (size_t at = 0; at < file.size();) {
        size_t line_end = file.find('\n', at);
        line_end = line_end == std::string::npos ? file.size() : line_end + 1;
        const char* line = file.data() + at;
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
        const size_t start = std::min(file.size(), std::strlen(kDownloadStart));
        const bool download_start = std::memcmp(file.data(), kDownloadStart, start) == 0;
        *message = main_section || last_section || download_start ? kIncomplete : kNotSettings;
        text->clear();
        return false;
    }
    if (!main_section) {
        *message = kNotSettings;
        text->clear();
        return false;
    }
    // Every value as the file shows it, or nothing: the line numbers are the file's.
    if (!read_as_shown(file, *text, message)) {
        *message += ". Nothing was stored";
        text->clear();
        return false;
    }
    // A part of the settings (an address book kept by itself, a copy that lost
    // its beginning) would give every section it lacks its defaults.
    const std::string missing = missing_sections(*text);
    if (!missing.empty()) {
        *message = "Selected settings file is not a whole backup: it lacks " + missing +
                   ", which every download holds. Nothing was stored";
        text->clear();
        return false;
    }
    if (!keep_remote_access(text)) {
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
    // then the stored text waits, and the settings forms are refused (a change
    // would not be kept).
    restoreRestart.Start();
    redirectPage("Reboot", request);
}
