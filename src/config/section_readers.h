// Reading the stored keys of a section into its record.
//
// CfgKeySource answers the value of a key of the section being read (the first
// entry whose key matches without regard to letter case); the reading helpers
// turn it into the value forms of the settings text and log each answer at the
// debug level of the store ("got %s=%s", or the default used):
//   integer  leading blanks, optional sign, digits (as atol); no digits gives 0
//   16-bit   an integer kept modulo 65536
//   flag     true exactly when the value begins with "yes" in any letter case
//   text     the value unchanged
// CfgEntryList is a source over "key=value" entries as the settings reader and the
// provisioning files hand them over.
//
// The Read* functions apply the keys of one section, with the default of every
// absent key and the record's loading rules; the caller holds the section's write
// guard and passes its record.
#pragma once

#include "config/config_records.h"
#include "core/qd_string.h"
#include "esl/esl_string.h"
#include "esl/esl_vector.h"

#include <cstdint>

class CfgKeySource {
public:
    virtual ~CfgKeySource();

    // The value of the key; false when the section has no such key.
    virtual bool FindValue(const char* key, QD::String& value) const = 0;

    long GetKeyLong(const char* key, long def) const;
    uint16_t GetKeyUShort(const char* key, uint16_t def) const;
    bool GetKeyBool(const char* key, bool def) const;
    // Absent: out becomes def, or stays as it is when def is null.
    void GetKeyString(QD::String& out, const char* key, const char* def) const;
    // As GetKeyString for a value that must never reach a log (a password): the
    // log line shows "****" in place of the value.
    void GetKeySecret(QD::String& out, const char* key, const char* def) const;
};

class CfgEntryList : public CfgKeySource {
public:
    CfgEntryList();
    ~CfgEntryList() override;

    void Add(const char* entry);
    void Clear();
    // Index of the first entry whose key (the text before its first "=") equals
    // key without regard to case; -1 when none.
    int FindKey(const char* key) const;
    bool FindValue(const char* key, QD::String& value) const override;

    const ESL_Pointer_Vector<ESL_String>& entries() const { return entries_; }

private:
    ESL_Pointer_Vector<ESL_String> entries_;
};

// While one lives on a thread, the readers there read into records that the
// caller checks and throws away (what a start would keep of a text): nothing
// reaches the records in use or a layer above the store. A tone is checked as at
// a start, before the audio manager exists (its range); a country or language
// sets no tones, locale or display event; the SIP media formats are not rebuilt
// (the codec setting keeps its rule); the ports are read in unit-test mode too;
// a value refused or reset is not logged (the caller reports what it checks).
class CfgTrialRead {
public:
    CfgTrialRead();
    ~CfgTrialRead();
    CfgTrialRead(const CfgTrialRead&) = delete;
    CfgTrialRead& operator=(const CfgTrialRead&) = delete;

    // True while one lives on the calling thread.
    static bool active();

private:
    bool outer_;
};

// The text form's reading of integers and flags.
long cfg_text_to_long(const char* value);
bool cfg_text_to_bool(const char* value);

// Base address from which custom ring files are fetched when SOUND_URL is absent.
extern const char* const kDefaultSoundUrl;

void ReadHwConfig(const CfgKeySource& keys, hw_cfg& hw);
// An invalid membership text returns the record to its defaults (logged) and ends
// the reading of entries; COS_SETTING is read either way.
void ReadVlanConfig(const CfgKeySource& keys, vlan_cfg& vlan);
void ReadNetConfig(const CfgKeySource& keys, net_cfg& net);
// In unit-test mode the ports come from the instance number instead of the keys.
void ReadSipConfig(const CfgKeySource& keys, sip_cfg& sip);
// Tones go through their setters; after CODEC the SIP media formats are rebuilt
// under a write guard of the SIP settings (taken inside the caller's audio guard).
void ReadAudioInfo(const CfgKeySource& keys, audio_cfg& audio);

// The sections of the general settings, the number lists and the address book
// (the records' own Load; see config_records.h). A number list takes the kind of
// call its entries get when "CTYPE%02d" is absent.
void ReadGeneralInfo(const CfgKeySource& keys, general_cfg& general);
void ReadAddressBook(const CfgKeySource& keys, address_book_cfg& book);
void ReadMiscConfig(const CfgKeySource& keys, misc_cfg& misc);
void ReadNumberList(const CfgKeySource& keys, number_list_cfg& list, int32_t default_ctype);
void ReadLocations(const CfgKeySource& keys, locations_cfg& locations);
