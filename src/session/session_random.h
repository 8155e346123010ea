// The random values of a call session: its RTP SSRC and initial sequence number
// (drawn from the kernel's random source) and the placeholder peer values of a
// destination without keys (the C library's rand).
//
// Sessions draw through the installed source, so that tests can make the draws
// predictable; without one the system's sources are used.
#pragma once

namespace QD {
class KLog;
}

class SessionRandomSource {
public:
    // Fills n bytes; false when they could not be read.
    virtual bool Urandom(void* buffer, int n) = 0;
    // One value of the C library's pseudo-random function.
    virtual int Rand() = 0;

    // Installs a source (null: the system's) and returns the one before (null for
    // the system's). It must stay alive while installed. Safe from any thread.
    static SessionRandomSource* install(SessionRandomSource* source);

protected:
    virtual ~SessionRandomSource() = default;
};

// n random bytes from the installed source; when it fails, an ERR line on log (may
// be null) and bytes from std::random_device instead.
void DrawSessionRandom(void* buffer, int n, QD::KLog* log);
// One rand value from the installed source.
int DrawSessionRand();
