#include "core/qd_locale.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace QD {

namespace {

// The C library keeps one locale and one message domain for the whole process and
// its setlocale and gettext may not run at the same time in several threads: every
// call of them goes under this lock.
std::recursive_mutex c_library_locale_lock;

// The debug group "locale": info and error lines by default, diag and debug not.
class LocaleLogGroup : public ESL_Debug_Group {
public:
    LocaleLogGroup() : ESL_Debug_Group("locale", true, 2, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

std::atomic<Locale*> g_instance{nullptr};

// Each thread's record of the locale name it applied last: 80 bytes, made on the
// thread's first use and freed when the thread ends.
constexpr size_t kRecordSize = Locale::MAX_NAME_LENGTH + 1;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_record_key;
bool g_record_key_made = false;

void free_record(void* record) {
    std::free(record);
}

void make_record_key() {
    g_record_key_made = ::pthread_key_create(&g_record_key, free_record) == 0;
}

// The calling thread's record, or null when none can be had (the name is then
// applied every time).
char* thread_record() {
    ::pthread_once(&g_key_once, make_record_key);
    if (!g_record_key_made)
        return nullptr;
    char* record = static_cast<char*>(::pthread_getspecific(g_record_key));
    if (record)
        return record;
    record = static_cast<char*>(std::malloc(kRecordSize));
    if (!record)
        return nullptr;
    record[0] = '\0';
    if (::pthread_setspecific(g_record_key, record) != 0) {
        std::free(record);
        return nullptr;
    }
    return record;
}

// The text as one log line: every newline written as the two characters \ and n.
String escape_newlines(const char* text) {
    String s(text);
    s.replace("\n", "\\n", -1);
    return s;
}

} // namespace

Locale::Locale() : KLog(ESL_Singleton<LocaleLogGroup>::instance()) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    locale_ = current ? current : "C";
    g_instance.store(this);
    ::pthread_once(&g_key_once, make_record_key);
}

Locale::~Locale() {
    Locale* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

Locale* Locale::instance() {
    return g_instance.load();
}

bool Locale::has_locale(const char* name) {
    if (!name || std::strlen(name) > MAX_NAME_LENGTH)
        return false;
    // The category of the locale's own description, which nothing reads: switched
    // to the name and back, it tells whether the C library finds the locale.
    // (newlocale would tell it too, but keeps memory of a name it does not find.)
    std::lock_guard<std::recursive_mutex> guard(c_library_locale_lock);
    const char* current = std::setlocale(LC_IDENTIFICATION, nullptr);
    const std::string before = current ? current : "C";
    if (!std::setlocale(LC_IDENTIFICATION, name))
        return false;
    std::setlocale(LC_IDENTIFICATION, before.c_str());
    return true;
}

String Locale::current_name() const {
    ESL_Guard<ESL_Mutex> guard(names_lock_);
    return locale_;
}

int Locale::apply_in_thread(bool force) {
    const String name = current_name();
    char* record = thread_record();
    if (!force && record && std::strcmp(record, name.c_str()) == 0)
        return 0;
    // Recorded before the calls, so that a name the C library refuses is not tried
    // again by this thread until the name changes. A name longer than the record
    // (a composite name the C library started with) never matches and is simply
    // applied again.
    if (record) {
        std::strncpy(record, name.c_str(), kRecordSize - 1);
        record[kRecordSize - 1] = '\0';
    }
    std::lock_guard<std::recursive_mutex> guard(c_library_locale_lock);
    std::setlocale(LC_ALL, "C");
    return std::setlocale(LC_ALL, name.c_str()) ? 0 : -1;
}

int Locale::set_locale(const char* locale, const char* package, const char* path) {
    if (locale) {
        const size_t length = std::strlen(locale);
        if (length > MAX_NAME_LENGTH) {
            error("set_locale: locale name of %d characters refused (at most %d)", static_cast<int>(length),
                  static_cast<int>(MAX_NAME_LENGTH));
            return -1;
        }
        ESL_Guard<ESL_Mutex> guard(names_lock_);
        locale_ = locale;
    }
    info("set_locale: locale='%s' pid=%d", current_name().c_str(), static_cast<int>(::getpid()));

    // Always applied here, even when this thread applied the same name before:
    // a name refused once is refused again rather than reported as set.
    if (apply_in_thread(true) != 0) {
        error("set_locale: failed.");
        return -1;
    }

    const ESL_String exe = ESL_OS::get_executable_path();
    String domain, folder;
    {
        ESL_Guard<ESL_Mutex> guard(names_lock_);
        if (package) {
            package_ = package;
        } else {
            const char* slash = std::strrchr(exe.c_str(), '/');
            package_ = slash ? slash + 1 : exe.c_str();
        }
        if (path) {
            path_ = path;
        } else {
            path_ = String(ESL_OS::get_directory(exe.c_str()));
            path_ += "i18n";
        }
        domain = package_;
        folder = path_;
    }
    info("set_locale: package='%s', path='%s'", domain.c_str(), folder.c_str());

    std::lock_guard<std::recursive_mutex> guard(c_library_locale_lock);
    ::bindtextdomain(domain.c_str(), folder.c_str());
    ::textdomain(domain.c_str());
    return 0;
}

String Locale::get_locale() {
    apply_in_thread(false);
    return current_name();
}

const char* Locale::lookup(const char* msgid) {
    std::lock_guard<std::recursive_mutex> guard(c_library_locale_lock);
    apply_in_thread(false);
    return ::gettext(msgid);
}

String Locale::translate(const char* text) {
    // The empty id would give the catalogue's header; it is no text to show.
    if (!text || !*text)
        return String();
    Locale* locale = instance();
    if (!locale)
        return String(text);
    const char* translated = locale->lookup(text);
    if (!translated)
        translated = text;
    ESL_Debug_Group* group = locale->group_;
    if (std::strcmp(translated, text) == 0) {
        if (group && group->is_enabled(ESL_Debug_Group::VERBOSE))
            locale->diag("i18n: \"%s\" -- not translated", escape_newlines(text).c_str());
    } else if (group && group->is_enabled(ESL_Debug_Group::VERBOSE2)) {
        locale->debug("i18n: \"%s\" -> \"%s\"", escape_newlines(text).c_str(), escape_newlines(translated).c_str());
    }
    return String(translated);
}

String Locale::translate_context(const char* context, const char* text) {
    String id;
    id.format("_: %s\n%s", context ? context : "", text ? text : "");
    return translate(id.c_str());
}

String Locale::fit_text(const String& text, int max) {
    Locale* locale = instance();
    String fitted(text);
    if (std::strchr(fitted.c_str(), '\n')) {
        if (locale)
            locale->diag("\"%s\" - contained \\n", escape_newlines(text.c_str()).c_str());
        fitted.replace("\n", "_", -1);
    }
    if (max < 0)
        max = 0;
    const int length = static_cast<int>(fitted.length());
    if (length > max) {
        if (locale)
            locale->diag("\"%s\" - len %d (max %d)", fitted.c_str(), length, max);
        fitted = fitted.substr(0, max);
    }
    return fitted;
}

} // namespace QD
