// The audio pages of the site: the user audio page (ring tones, custom ring
// files from the sound server, answer and disconnect modes, hold, key-click,
// stutter and start-up tones) and the protected codec page (codec, local
// preference, distinctive ringing, the sound server's address).
//
// The list of ring files on the sound server is fetched by the first audio page
// view (on the web server thread, at most about 10.5 s) and kept for the process
// until clearRingFileList; a failed fetch is tried again at the next view. A
// newly chosen custom ring is downloaded and installed by the phone when the
// form is saved; the names come from outside and are escaped on the page, and a
// posted name that could leave the server's folder or the URL is refused.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include <list>

// The sound server's WAV files, or null while none were fetched.
extern std::list<QD::String>* ringFileList;
// Drops the list, so that the next audio page view fetches it again.
void clearRingFileList();

// How long a fetch of the list may take before it is cancelled, and the step of
// the wait (the web server's stop is noticed at each step).
constexpr unsigned kRingListWaitMs = 10000;
constexpr unsigned kRingListStepMs = 500;
// The largest listing accepted.
constexpr long kRingListMaxBytes = 0x20000;
// The longest custom ring file name taken from a form.
constexpr size_t kRingNameMaxBytes = 64;

// Whether a posted custom ring file name may be used: at most 64 bytes, no "/",
// "\", "?", "#" or control characters. The empty name (none) is valid.
bool validRingFileName(const QD::String& name);

class UAudioData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
    // A box of the server's ring files, the stored one selected.
    QD::String customRingSelect(const char* name, const QD::String& selected, bool disabled);
};

class AudioTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

void pageUSettings_Audio(HTTP& request);
void formUSettings_Audio(HTTP& request);
void pagePSettings_Audio(HTTP& request);
void formPSettings_Audio(HTTP& request);
