// The settings texts: the section reader and the text builder, rendering the
// records of a save area and loading both stored texts into the records.
#include "config/cfg_text.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/config_providers.h"
#include "config/section_writers.h"
#include "config/board_info.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string_list.h"

#include <cstring>
#include <memory>

const char* const kMainValiditySection = "QD7_CONFIG";
const char* const kNumberListsValiditySection = "QD7_CONFIG2";

namespace {

QDConfigManager* store() { return ESL_Singleton<QDConfigManager>::instance(); }

// Default kind of call of the entries of the two lists.
constexpr int32_t kDialedDefaultCtype = number_entry::DIALED;
constexpr int32_t kReceivedDefaultCtype = number_entry::RECEIVED;

} // namespace

// ---------------------------------------------------------------- reader

CfgTextReader::CfgTextReader(const char* text_, size_t length)
    : valid(1), cursor{text_, text_ + (text_ ? length : 0)}, section_buf(new char[kSectionBufferSize]()),
      section_len(0), text(text_), text_len(text_ ? length : 0) {}

CfgTextReader::~CfgTextReader() { delete[] section_buf; }

int CfgTextReader::GetSection(const char* name) {
    entries.Clear();
    section_len = 0;
    if (!valid)
        return 0;
    // Every section is looked for from the start of the text: the first one of
    // a name counts, whatever order the sections come in.
    cursor.cur_ = text;
    cursor.end_ = text + text_len;
    section_len = int(ini_get_section(&cursor, name, section_buf, kSectionBufferSize));
    if (section_len > 0) {
        ESL_Pointer_Vector<ESL_String> list;
        esl_split_multi_string(list, section_buf, size_t(section_len));
        for (ESL_UINT32 i = 0; i < list.size(); ++i)
            entries.Add(list[i].c_str());
        esl_clear_strings(list);
        store()->debug("got [%s]", name);
    } else {
        store()->debug("n/a [%s]", name);
    }
    return section_len;
}

void ReadGenericSection(CfgTextReader& reader, config_section& section) {
    const QD::String name = section.GetName();
    reader.GetSection(name.c_str());
    section.Parse(reader.Entries());
}

// ---------------------------------------------------------------- builder

CfgTextBuffer::CfgTextBuffer(char* buffer_, uint32_t capacity_)
    : buffer(buffer_), used(0), capacity(capacity_), overflow(0) {
    std::memset(buffer, 0, capacity);
}

void CfgTextBuffer::Append(const QD::String& line) {
    const size_t length = line.length();
    // The text stays NUL-terminated inside the buffer.
    if (!overflow && size_t(capacity) > size_t(used) + length) {
        std::memcpy(buffer + used, line.c_str(), length + 1);
        used += uint32_t(length);
    } else {
        overflow = 1;
    }
}

// ---------------------------------------------------------------- rendering

namespace {

void WriteValiditySection(CfgKeySink& out, const char* name, const QD::String& serial) {
    out.WriteSectionHeader(name);
    out.WriteKeyString("SERIAL_NO", serial.c_str());
}

} // namespace

void RenderSettingsText(CfgKeySink& out, int area, const QD::String& serial) {
    if (area == 0) {
        { hw_config_RA hw; WriteHwConfig(out, *hw); }
        if (config_is_phone()) {
            vlan_config_RA vlan;
            WriteVlanConfig(out, *vlan);
        }
        { net_config_RA net; WriteNetConfig(out, *net); }
        { sip_config_RA sip; WriteSipConfig(out, *sip); }
        { audio_info_RA audio; WriteAudioInfo(out, *audio); }
        // The DSP tuning comes from provisioning files and is never stored.
        { general_info_RA general; general->Write(out); }
        { address_book_RA book; book->Write(out); }
        WriteValiditySection(out, kMainValiditySection, serial);
    } else {
        { misc_config_RA misc; misc->Write(out); }
        { dialed_numbers_RA dialed; dialed->Write(out, "DIALED_NUMBERS"); }
        { recved_numbers_RA received; received->Write(out, "RECVED_NUMBERS"); }
        WriteValiditySection(out, kNumberListsValiditySection, serial);
    }
}

// ---------------------------------------------------------------- reading back

namespace {

// The loaded section of a reader, telling each key looked for.
class AskedKeys : public CfgKeySource {
public:
    AskedKeys(const CfgTextReader& reader, const std::function<void(const char*, const char*)>& asked)
        : reader_(reader), asked_(asked) {}
    void Section(const char* name) { section_ = name; }
    bool FindValue(const char* key, QD::String& value) const override {
        asked_(section_, key);
        return reader_.FindValue(key, value);
    }

private:
    const CfgTextReader& reader_;
    const std::function<void(const char*, const char*)>& asked_;
    const char* section_ = "";
};

} // namespace

void ReadBackSettingsText(const char* text, size_t length, CfgKeySink& out,
                          const std::function<void(const char* section, const char* key)>& asked, const char* only) {
    CfgTrialRead trial;
    CfgTextReader reader(text, length);
    AskedKeys keys(reader, asked);
    // Whether the section is read; then it is the reader's loaded one.
    const auto section = [&](const char* name) {
        if (only && std::strcmp(only, name) != 0)
            return false;
        reader.GetSection(name);
        keys.Section(name);
        return true;
    };
    // The sections and their order as in ParseSettingsText and RenderSettingsText.
    if (section("HW_CONFIG")) {
        hw_cfg hw;
        ReadHwConfig(keys, hw);
        WriteHwConfig(out, hw);
    }
    if (config_is_phone() && section("VLAN_CONFIG")) {
        vlan_cfg vlan;
        ReadVlanConfig(keys, vlan);
        WriteVlanConfig(out, vlan);
    }
    if (section("NET_CONFIG")) {
        net_cfg net;
        ReadNetConfig(keys, net);
        WriteNetConfig(out, net);
    }
    if (section("SIP_CONFIG")) {
        sip_cfg sip;
        ReadSipConfig(keys, sip);
        WriteSipConfig(out, sip);
    }
    if (section("AUDIO_INFO")) {
        audio_cfg audio;
        ReadAudioInfo(keys, audio);
        WriteAudioInfo(out, audio);
    }
    if (section("GENERAL_INFO")) {
        general_cfg general;
        ReadGeneralInfo(keys, general);
        general.Write(out);
    }
    if (section("ADDRESS_BOOK")) {
        // Slots the text lacks are empty, as at a start.
        std::unique_ptr<address_book_cfg> book(new address_book_cfg);
        ReadAddressBook(keys, *book);
        book->Write(out);
    }
}

// ---------------------------------------------------------------- loading

namespace {

// A text counts only when its validity section holds this phone's serial number
// exactly (letter case included).
bool CheckValidity(CfgTextReader& reader, const char* section, const QD::String& serial) {
    if (reader.GetSection(section) > 0) {
        QD::String stored;
        reader.GetKeyString(stored, "SERIAL_NO", "");
        if (!serial.empty() && stored == serial)
            return true;
    }
    return false;
}

// The serial number a text was stored for, for the log; "none" without one.
QD::String stored_serial(CfgTextReader& reader, const char* section) {
    QD::String stored;
    if (reader.GetSection(section) > 0)
        reader.GetKeyString(stored, "SERIAL_NO", "");
    return stored.empty() ? QD::String("none") : stored;
}

} // namespace

bool ParseSettingsText(int area, const char* text, size_t length, const QD::String& serial, bool stored) {
    QDConfigManager* manager = store();
    CfgTextReader reader(text, length);
    if (area == 0) {
        const bool valid = CheckValidity(reader, kMainValiditySection, serial);
        if (!valid) {
            if (stored)
                manager->error("*** Main config corrupted! (stored for %s, this phone is %s)",
                               stored_serial(reader, kMainValiditySection).c_str(), serial.c_str());
            reader.Invalidate();
        }
        // Every section is read, present or not: an absent key takes its default.
        { hw_config_WA hw; reader.GetSection("HW_CONFIG"); ReadHwConfig(reader, *hw); }
        { vlan_config_WA vlan; reader.GetSection("VLAN_CONFIG"); ReadVlanConfig(reader, *vlan); }
        { dsp_config_WA dsp; ReadGenericSection(reader, *dsp); }
        { net_config_WA net; reader.GetSection("NET_CONFIG"); ReadNetConfig(reader, *net); }
        { sip_config_WA sip; reader.GetSection("SIP_CONFIG"); ReadSipConfig(reader, *sip); }
        { audio_info_WA audio; reader.GetSection("AUDIO_INFO"); ReadAudioInfo(reader, *audio); }
        { general_info_WA general; reader.GetSection("GENERAL_INFO"); ReadGeneralInfo(reader, *general); }
        { address_book_WA book; reader.GetSection("ADDRESS_BOOK"); ReadAddressBook(reader, *book); }
        // Loading raises reboot flags through the write guards; none of them asks
        // for a restart, so the reboot check consumes them (its answer unused).
        manager->CheckReboot();
        manager->SetModified(false, 0);
        return valid;
    }

    const bool valid = CheckValidity(reader, kNumberListsValiditySection, serial);
    if (!valid) {
        if (stored)
            manager->error("*** Number lists corrupted! (stored for %s, this phone is %s)",
                           stored_serial(reader, kNumberListsValiditySection).c_str(), serial.c_str());
        reader.Invalidate();
    }
    // Only the sections present are read: without them the records stay as they are.
    if (reader.GetSection("MISC_CONFIG") > 0) {
        misc_config_WA misc;
        ReadMiscConfig(reader, *misc);
    }
    // A list read from a text replaces what the record held.
    if (reader.GetSection("DIALED_NUMBERS") > 0) {
        dialed_numbers_WA dialed;
        dialed->entries.clear();
        ReadNumberList(reader, *dialed, kDialedDefaultCtype);
    }
    if (reader.GetSection("RECVED_NUMBERS") > 0) {
        recved_numbers_WA received;
        received->entries.clear();
        ReadNumberList(reader, *received, kReceivedDefaultCtype);
    }
    manager->SetModified(false, 1);
    return valid;
}

// ---------------------------------------------------------------- the manager's side

bool QDConfigManager::WriteAll(int area) {
    ESL_Guard<ESL_Mutex> lock(mutex);
    if (area == 0 && MainSavesHeld()) {
        info("WriteAll[0]: held back, a restored text waits for the restart");
        return true;
    }
    CfgTextBuffer text(save_buffer, kSaveBufferSize);
    RenderSettingsText(text, area, serial_no);
    // Cut at the buffer's end the text would lose its validity section and be
    // refused at the next start, the area's settings with it: the text stored
    // before is kept instead.
    if (text.Overflow()) {
        error("WriteAll[%d]: the settings text does not fit into %d bytes; the stored text is kept", area,
              kSaveBufferSize);
        return false;
    }
    const int size = int(text.Length()) + 1;
    return SaveConfig(save_buffer, size, area) == size;
}

int QDConfigManager::StoreRestoredText(const char* buffer, int size) {
    ESL_Guard<ESL_Mutex> lock(mutex);
    const int written = SaveConfig(buffer, size, 0);
    if (written == size)
        __atomic_store_n(&main_saves_held, true, __ATOMIC_RELEASE);
    return written;
}

bool QDConfigManager::ParseAll() {
    ESL_Guard<ESL_Mutex> lock(mutex);

    int length = LoadConfig(save_buffer, kSaveBufferSize, 0);
    if (nothing_stored)
        info("No stored settings: the defaults are used");
    ParseSettingsText(0, save_buffer, size_t(length > 0 ? length : 0), serial_no, !nothing_stored);

    const QD::PowerOnResetQuery query = QD::GetPowerOnResetQuery();
    power_reset = (query && query()) ? 1 : 0;
    warning("Starting up from %s reset...\n", power_reset ? "power" : "soft");

    length = LoadConfig(save_buffer, kSaveBufferSize, 1);
    if (nothing_stored)
        info("No stored number lists: the defaults are used");
    ParseSettingsText(1, save_buffer, size_t(length > 0 ? length : 0), serial_no, !nothing_stored);
    return true;
}

QD::String QDConfigManager::config_cmd_cfg() {
    ESL_Guard<ESL_Mutex> lock(mutex);
    const int length = LoadConfig(save_buffer, kSaveBufferSize, 0);
    // Exactly the bytes read: a text that fills the buffer has no NUL after it.
    QD::String text;
    if (length > 0)
        text.assign(save_buffer, size_t(length < kSaveBufferSize ? length : kSaveBufferSize));
    return text;
}
