// The process's locale: applies a C library locale by name, binds the program's
// message catalogue (GNU gettext, "<program folder>/i18n/<locale>/LC_MESSAGES/
// <program>.mo") and translates the texts the user interface shows.
//
// QD::TovLocale (core/tov_locale.h) derives from it and is the class the program
// instantiates, as ESL_Singleton<QD::TovLocale>; QD::Locale::instance() is that
// one object. The locale is process-wide in the C library, but each thread keeps
// the name it applied last and applies the current one again when it differs.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "esl/esl_sync.h"

namespace QD {

class Locale : public KLog, public Monitor {
public:
    // Longest locale name accepted; longer names are refused.
    enum { MAX_NAME_LENGTH = 79 };

    Locale();
    ~Locale() override;

    // Applies the locale by name (null keeps the current name) in the C library
    // and binds the catalogue of `package` in `path` (null: the program's base
    // name and the "i18n" folder beside the program). 0 on success; -1 when the
    // name is refused (too long: nothing changes; unknown to the C library: the
    // name is kept, the C library stays in "C" and the catalogue binding as it was).
    virtual int set_locale(const char* locale, const char* package, const char* path);
    // Applies the current locale in the calling thread; a copy of its name.
    virtual String get_locale();
    // Applies the current locale in the calling thread; the catalogue's text for
    // the id, or the id itself when there is none.
    virtual const char* lookup(const char* msgid);

    // The locale object, or null when none exists.
    static Locale* instance();
    // Whether the C library has the locale of that name (one set_locale could
    // apply), asked without changing the locale that texts, numbers and times are
    // written in. Any thread.
    static bool has_locale(const char* name);

    // The text to display for `text`: its translation, or the text itself when
    // there is no locale object or no translation. Any thread.
    static String translate(const char* text);
    // translate of the id "_: <context>\n<text>"; that id itself when untranslated.
    static String translate_context(const char* context, const char* text);
    // A copy with every newline made "_" and cut to `max` characters.
    static String fit_text(const String& text, int max);

protected:
    // Applies locale_ in the calling thread unless the thread applied that name
    // last (force: apply it anyway). 0, or -1 when the C library refuses it.
    int apply_in_thread(bool force);

    String package_;
    String path_;
    String locale_;

private:
    String current_name() const;

    // Guards the strings above against a reader copying one while set_locale
    // replaces it (the monitor itself is taken only by the derived class).
    mutable ESL_Mutex names_lock_;
};

} // namespace QD
