// Call-log entries, the dialled and received lists and the address book, with
// their sections of the settings text.
#include "config/config_clock.h"
#include "config/cfg_keys.h"
#include "config/config_records.h"
#include "config/section_readers.h"

#include <cstdio>

// ---------------------------------------------------------------- number_entry

number_entry::number_entry() : call_time(), ctype(NO_CALL) { QD::ConfigTimeOfDay(&call_time); }

void number_entry::SetNumber(const QD::String& text) {
    number = text;
    normalized_number = Normalize(text);
}

QD::String number_entry::Normalize(const QD::String& text) {
    const char* p = text.c_str();
    if (text.length() > 4 && (p[0] == 's' || p[0] == 't') && (p[1] == 'i' || p[1] == 'e') &&
        (p[2] == 'p' || p[2] == 'l') && p[3] == ':')
        p += 4;
    QD::String digits;
    for (; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            digits.append(&c, 1);
        else if (c == '@')
            break;
        else if (c != '(' && c != ')' && c != '-' && c != '+' && c != '.' && c != ' ')
            return QD::String();
    }
    return digits;
}

bool number_entry::operator==(const number_entry& other) const {
    return call_time.tv_sec == other.call_time.tv_sec && call_time.tv_usec == other.call_time.tv_usec &&
           number == other.number && name == other.name && ctype == other.ctype;
}

namespace {

// "<prefix>%02d"
struct Numbered_Key {
    Numbered_Key(const char* prefix, int n) { std::snprintf(text, sizeof text, "%s%02d", prefix, n); }
    operator const char*() const { return text; }
    char text[32];
};

} // namespace

// ---------------------------------------------------------------- number lists

void number_list_cfg::Add(const number_entry& entry) {
    while (entries.size() >= MAX_ENTRIES)
        entries.pop_back();
    entries.push_front(entry);
}

void number_list_cfg::Load(const CfgKeySource& keys, int32_t default_ctype) {
    const long count = keys.GetKeyLong("COUNT", 0);
    // Of the entries numbered 1 to COUNT only the last MAX_ENTRIES stay in the
    // list, so the earlier ones are not read at all (COUNT may be any number).
    const long first = count > long(MAX_ENTRIES) ? count - long(MAX_ENTRIES) + 1 : 1;
    for (long n = first; n <= count; ++n) {
        const int i = int(n);
        number_entry entry;
        QD::String text;
        keys.GetKeyString(text, Numbered_Key("NUMBER", i), "");
        entry.SetNumber(text);
        keys.GetKeyString(entry.name, Numbered_Key("NAME", i), "");
        entry.ctype = int32_t(keys.GetKeyLong(Numbered_Key("CTYPE", i), default_ctype));
        text.reset();
        keys.GetKeyString(text, Numbered_Key("CALL_TIME", i), "");
        if (text.empty()) {
            QD::ConfigTimeOfDay(&entry.call_time);
        } else {
            entry.call_time.tv_sec = cfg_text_to_long(text.c_str());
            entry.call_time.tv_usec = 0;
        }
        Add(entry);
    }
}

void number_list_cfg::Write(CfgKeySink& out, const char* section) const {
    if (entries.empty())
        return;
    out.WriteSectionHeader(section);
    out.WriteKeyInt("COUNT", int32_t(entries.size()));
    int n = 1;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++n) {
        out.WriteKeyString(Numbered_Key("NUMBER", n), it->GetNumber());
        out.WriteKeyString(Numbered_Key("NAME", n), it->name);
        out.WriteKeyInt(Numbered_Key("CTYPE", n), it->ctype);
        out.WriteKeyLong(Numbered_Key("CALL_TIME", n), long(it->call_time.tv_sec));
    }
}

// ---------------------------------------------------------------- address book

bool address_book_cfg::IsEmpty(int index) const {
    if (index < 0 || index >= int(CAPACITY))
        return false;
    const number_entry& slot = entries[size_t(index)];
    return slot.name.empty() && slot.GetNumber().empty();
}

int address_book_cfg::FindEntry(number_entry& out, const char* number) const {
    const QD::String wanted(number ? number : "");
    const QD::String normalized = number_entry::Normalize(wanted);
    for (int i = 1; i < int(CAPACITY); ++i) {
        if (IsEmpty(i))
            continue;
        const QD::String own = entries[size_t(i)].GetNormalizedNumber();
        if (!own.empty() && (own == wanted || own == normalized)) {
            out = entries[size_t(i)];
            return i;
        }
    }
    return -1;
}

int address_book_cfg::FindName(number_entry& out, const char* text) const {
    const QD::String wanted(text ? text : "");
    for (int i = 1; i < int(CAPACITY); ++i) {
        if (!IsEmpty(i) && entries[size_t(i)].GetNumber() == wanted) {
            out = entries[size_t(i)];
            return i;
        }
    }
    return -1;
}

void address_book_cfg::Load(const CfgKeySource& keys) {
    for (int i = 0; i < int(CAPACITY); ++i) {
        number_entry& slot = entries[size_t(i)];
        keys.GetKeyString(slot.name, Numbered_Key("NAME", i), i == 0 ? VOICE_MAIL_NAME : nullptr);
        QD::String number = slot.GetNumber();
        keys.GetKeyString(number, Numbered_Key("NUMBER", i), i == 0 ? VOICE_MAIL_NUMBER : nullptr);
        slot.SetNumber(number);
    }
}

void address_book_cfg::Write(CfgKeySink& out) const {
    out.WriteSectionHeader("ADDRESS_BOOK");
    for (int i = 0; i < int(CAPACITY); ++i) {
        if (IsEmpty(i))
            continue;
        out.WriteKeyString(Numbered_Key("NAME", i), entries[size_t(i)].name);
        out.WriteKeyString(Numbered_Key("NUMBER", i), entries[size_t(i)].GetNumber());
    }
}

// ---------------------------------------------------------------- section readers

void ReadAddressBook(const CfgKeySource& keys, address_book_cfg& book) { book.Load(keys); }
void ReadNumberList(const CfgKeySource& keys, number_list_cfg& list, int32_t default_ctype) {
    list.Load(keys, default_ctype);
}
