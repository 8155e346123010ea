// The call-progress tones of the 69 countries the phone can be set to: dial,
// special dial, ringback, call-waiting, busy and fast-busy tones with their
// cadences, the international dialling code and the level of each row.
//
// The table is constant; the lookups may run on any thread. The names are the
// configuration store's country names (one text per country in the program).
#pragma once

#include <cstdint>

constexpr int32_t ceMaxCountries = 69;
// The row used when nothing better is known.
constexpr int32_t kUsaCountry = 32;

// Two frequencies (Hz; 0 adds nothing) and an on/off/on/off cadence (ms; on1 = 0
// is a continuous tone).
struct ToneCadence {
    int32_t freq1, freq2;
    int32_t on1, off1, on2, off2;
};

struct CountryToneEntry {
    int32_t index;  // the row's position
    int32_t code;   // international dialling code
    const char* name;
    uint8_t flag;
    ToneCadence dial;
    ToneCadence special_dial; // frequencies only; the generator gives the cadence
    ToneCadence ringback;
    ToneCadence call_waiting;
    ToneCadence busy;
    ToneCadence fast_busy;
    int32_t level; // dB, both frequencies of every tone of the row
};

// Owner of the table; its construction runs the consistency check. Obtain it as
// ESL_Singleton<CountryTones>.
class CountryTones {
public:
    CountryTones();
    // The 69 rows.
    static const CountryToneEntry* table();
};

// Prints "Country %d Index %d does not match in tones table\n" on standard output
// for each row whose index is not its position (the whole table by default).
void check_country_tones_table(const CountryToneEntry* rows = nullptr, int32_t count = ceMaxCountries);
// The row of a country; an index outside 0..68 is a fatal assertion.
const CountryToneEntry* get_country_tones(int32_t country);
// The first row with the dialling code, or the USA row.
const CountryToneEntry* get_country_tones_by_code(int32_t code);
// The country's name; "" outside 0..68.
const char* get_country_name(int32_t country);
uint8_t get_country_flag(int32_t country);
