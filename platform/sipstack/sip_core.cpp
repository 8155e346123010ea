// Roots and views of the message handles, the header-type table and the osip start.
#include "sip_internal.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace sipkit {

// ---------------------------------------------------------------------------------
// Roots and views
// ---------------------------------------------------------------------------------

Root::~Root()
{
    for (auto& d : derived)
        osip_from_free(d.second);
    for (auto& p : parked)
        p.second(p.first);
    if (own && ownFree)
        ownFree(own);
    if (forward)
        unref(forward);
}

void Root::retire(void* p, FreeFn fn)
{
    if (!p)
        return;
    if (views.load() == 0)
        fn(p);
    else
        parked.emplace_back(p, fn);
}

void ref(Root* r)
{
    r->refs.fetch_add(1);
}

void unref(Root* r)
{
    if (r && r->refs.fetch_sub(1) == 1)
        delete r;
}

namespace {
struct PartRoot : Root {};
} // namespace

Root* make_part_root(void* obj, FreeFn fn)
{
    Root* r = new PartRoot;
    r->own = obj;
    r->ownFree = fn;
    return r;
}

View::View(Root* r, SdfHandleKind k) : root(r), kind(k)
{
    ref(root);
    root->views.fetch_add(1);
    sdf_fn_uaHandleCreated(kind);
}

View::~View()
{
    root->views.fetch_sub(1);
    unref(root);
    sdf_fn_uaHandleReleased(kind);
}

bool View::adopt_into(Root* target)
{
    if (root->forward != nullptr || root->own == nullptr)
        return false;
    Root* old = root;
    // The old root no longer frees the part; it keeps the new owner alive for any
    // other view that still points into the part through it.
    old->own = nullptr;
    old->forward = target;
    ref(target);
    root = target;
    ref(target);
    target->views.fetch_add(1);
    old->views.fetch_sub(1);
    unref(old);
    return true;
}

// ---------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------

char* odup(const char* text)
{
    return text ? osip_strdup(text) : nullptr;
}

void oset(char** field, const char* text)
{
    char* copy = odup(text);
    if (*field)
        osip_free(*field);
    *field = copy;
}

bool ieq(const char* a, size_t alen, const char* b)
{
    for (size_t i = 0; i < alen; ++i) {
        if (b[i] == '\0' || lower(a[i]) != lower(b[i]))
            return false;
    }
    return b[alen] == '\0';
}

namespace {
void quiet_trace(const char*, int, osip_trace_level_t, const char*, va_list) {}
} // namespace

void osip_start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        parser_init();
        // The library writes "| ERROR |" lines to standard output by default; every
        // failure it reports reaches our callers as a result code instead.
        osip_trace_initialize_func(TRACE_LEVEL0, quiet_trace);
        for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level)
            osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    });
}

// ---------------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------------

namespace {

template <class T, int (*Init)(T**), void (*Free)(T*), int (*Parse)(T*, const char*),
          int (*ToStr)(const T*, char**), int (*Clone)(const T*, T**)>
struct Ops {
    static int init(void** o) { return Init(reinterpret_cast<T**>(o)); }
    static void free(void* o) { Free(static_cast<T*>(o)); }
    static int parse(void* o, const char* t) { return Parse(static_cast<T*>(o), t); }
    static int to_str(const void* o, char** t) { return ToStr(static_cast<const T*>(o), t); }
    static int clone(const void* o, void** d) { return Clone(static_cast<const T*>(o), reinterpret_cast<T**>(d)); }
};

// osip's parse functions take non-const text in a few places; wrap them all.
int header_parse(osip_header_t* h, const char* t)
{
    oset(&h->hvalue, t);
    return OSIP_SUCCESS;
}
int header_to_str(const osip_header_t* h, char** t)
{
    return osip_header_to_str(h, t);
}
int header_clone(const osip_header_t* h, osip_header_t** d)
{
    return osip_header_clone(h, d);
}
int via_parse(osip_via_t* v, const char* t) { return osip_via_parse(v, t); }
int from_parse(osip_from_t* f, const char* t) { return osip_from_parse(f, t); }
int contact_parse(osip_contact_t* c, const char* t) { return osip_contact_parse(c, t); }
int call_id_parse(osip_call_id_t* c, const char* t) { return osip_call_id_parse(c, t); }
int cseq_parse(osip_cseq_t* c, const char* t) { return osip_cseq_parse(c, t); }
int ctype_parse(osip_content_type_t* c, const char* t) { return osip_content_type_parse(c, t); }
int clen_parse(osip_content_length_t* c, const char* t) { return osip_content_length_parse(c, t); }
int auth_parse(osip_authorization_t* a, const char* t) { return osip_authorization_parse(a, t); }
int www_parse(osip_www_authenticate_t* a, const char* t) { return osip_www_authenticate_parse(a, t); }
int aenc_parse(osip_accept_encoding_t* a, const char* t) { return osip_accept_encoding_parse(a, t); }
int cinfo_parse(osip_call_info_t* c, const char* t) { return osip_call_info_parse(c, t); }
int ainfo_parse(osip_authentication_info_t* a, const char* t) { return osip_authentication_info_parse(a, t); }

// An empty Accept is allowed (RFC 3261 20.1) but osip refuses it.
int accept_parse(osip_content_type_t* c, const char* t)
{
    if (*t == '\0')
        return OSIP_SUCCESS;
    return osip_content_type_parse(c, t);
}
int accept_to_str(const osip_content_type_t* c, char** t)
{
    if (c->type == nullptr) {
        *t = osip_strdup("");
        return OSIP_SUCCESS;
    }
    return osip_content_type_to_str(c, t);
}

// A Content-Length must be digits only.
int clen_strict_parse(osip_content_length_t* c, const char* t)
{
    if (*t == '\0')
        return OSIP_SYNTAXERROR;
    for (const char* p = t; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return OSIP_SYNTAXERROR;
    if (std::strlen(t) > 9)
        return OSIP_SYNTAXERROR;
    return osip_content_length_parse(c, t);
}

using ViaOps = Ops<osip_via_t, osip_via_init, osip_via_free, via_parse, osip_via_to_str, osip_via_clone>;
using FromOps = Ops<osip_from_t, osip_from_init, osip_from_free, from_parse, osip_from_to_str, osip_from_clone>;
using ContactOps = Ops<osip_contact_t, osip_contact_init, osip_contact_free, contact_parse, osip_contact_to_str, osip_contact_clone>;
using CallIdOps = Ops<osip_call_id_t, osip_call_id_init, osip_call_id_free, call_id_parse, osip_call_id_to_str, osip_call_id_clone>;
using CseqOps = Ops<osip_cseq_t, osip_cseq_init, osip_cseq_free, cseq_parse, osip_cseq_to_str, osip_cseq_clone>;
using CtypeOps = Ops<osip_content_type_t, osip_content_type_init, osip_content_type_free, ctype_parse, osip_content_type_to_str, osip_content_type_clone>;
using AcceptOps = Ops<osip_content_type_t, osip_content_type_init, osip_content_type_free, accept_parse, accept_to_str, osip_content_type_clone>;
using ClenOps = Ops<osip_content_length_t, osip_content_length_init, osip_content_length_free, clen_parse, osip_content_length_to_str, osip_content_length_clone>;
using ClenStrictOps = Ops<osip_content_length_t, osip_content_length_init, osip_content_length_free, clen_strict_parse, osip_content_length_to_str, osip_content_length_clone>;
using AuthOps = Ops<osip_authorization_t, osip_authorization_init, osip_authorization_free, auth_parse, osip_authorization_to_str, osip_authorization_clone>;
using WwwOps = Ops<osip_www_authenticate_t, osip_www_authenticate_init, osip_www_authenticate_free, www_parse, osip_www_authenticate_to_str, osip_www_authenticate_clone>;
using AencOps = Ops<osip_accept_encoding_t, osip_accept_encoding_init, osip_accept_encoding_free, aenc_parse, osip_accept_encoding_to_str, osip_accept_encoding_clone>;
using CinfoOps = Ops<osip_call_info_t, osip_call_info_init, osip_call_info_free, cinfo_parse, osip_call_info_to_str, osip_call_info_clone>;
using AinfoOps = Ops<osip_authentication_info_t, osip_authentication_info_init, osip_authentication_info_free, ainfo_parse, osip_authentication_info_to_str, osip_authentication_info_clone>;
using HeaderOps = Ops<osip_header_t, osip_header_init, osip_header_free, header_parse, header_to_str, header_clone>;

template <class O> constexpr StoreOps make(bool single, bool comma)
{
    return StoreOps{O::init, O::free, O::parse, O::to_str, O::clone, single, comma};
}

const StoreOps kOps[] = {
    make<ViaOps>(false, true),          // Via
    make<FromOps>(true, false),         // From
    make<FromOps>(true, false),         // To
    make<ContactOps>(false, true),      // Contact
    make<FromOps>(false, true),         // Route
    make<FromOps>(false, true),         // RecordRoute
    make<CallIdOps>(true, false),       // CallId
    make<CseqOps>(true, false),         // Cseq
    make<CtypeOps>(true, false),        // ContentType
    make<ClenStrictOps>(true, false),   // ContentLength
    make<ClenOps>(true, false),         // MimeVersion
    make<AuthOps>(false, false),        // Authorization
    make<AuthOps>(false, false),        // ProxyAuthorization
    make<WwwOps>(false, false),         // WwwAuthenticate
    make<WwwOps>(false, false),         // ProxyAuthenticate
    make<ClenOps>(false, true),         // Allow
    make<AcceptOps>(false, true),       // Accept
    make<AencOps>(false, true),         // AcceptEncoding
    make<AencOps>(false, true),         // AcceptLanguage
    make<CinfoOps>(false, true),        // AlertInfo
    make<CinfoOps>(false, true),        // CallInfo
    make<CinfoOps>(false, true),        // ErrorInfo
    make<ClenOps>(false, true),         // ContentEncoding
    make<AinfoOps>(false, false),       // AuthenticationInfo
    make<HeaderOps>(false, false),      // Generic
};

const HeaderInfo kHeaders[SipHdrTypeCount] = {
    {SipHdrTypeAccept, "Accept", 0, Store::Accept, SipHdrTypeAccept},
    {SipHdrTypeAcceptEncoding, "Accept-Encoding", 0, Store::AcceptEncoding, SipHdrTypeAcceptEncoding},
    {SipHdrTypeAcceptLanguage, "Accept-Language", 0, Store::AcceptLanguage, SipHdrTypeAcceptLanguage},
    {SipHdrTypeCallId, "Call-ID", 'i', Store::CallId, SipHdrTypeCallId},
    {SipHdrTypeCseq, "CSeq", 0, Store::Cseq, SipHdrTypeCseq},
    {SipHdrTypeDate, "Date", 0, Store::Generic, SipHdrTypeDate},
    {SipHdrTypeEncryption, "Encryption", 0, Store::Generic, SipHdrTypeEncryption},
    {SipHdrTypeExpiresDate, "Expires", 0, Store::Generic, SipHdrTypeExpiresAny},
    {SipHdrTypeExpiresAny, "Expires", 0, Store::Generic, SipHdrTypeExpiresAny},
    {SipHdrTypeExpiresSec, "Expires", 0, Store::Generic, SipHdrTypeExpiresAny},
    {SipHdrTypeFrom, "From", 'f', Store::From, SipHdrTypeFrom},
    {SipHdrTypeRecordRoute, "Record-Route", 0, Store::RecordRoute, SipHdrTypeRecordRoute},
    {SipHdrTypeTimestamp, "Timestamp", 0, Store::Generic, SipHdrTypeTimestamp},
    {SipHdrTypeTo, "To", 't', Store::To, SipHdrTypeTo},
    {SipHdrTypeVia, "Via", 'v', Store::Via, SipHdrTypeVia},
    {SipHdrTypeContentEncoding, "Content-Encoding", 'e', Store::ContentEncoding, SipHdrTypeContentEncoding},
    {SipHdrTypeContentLength, "Content-Length", 'l', Store::ContentLength, SipHdrTypeContentLength},
    {SipHdrTypeContentType, "Content-Type", 'c', Store::ContentType, SipHdrTypeContentType},
    {SipHdrTypeAuthorization, "Authorization", 0, Store::Authorization, SipHdrTypeAuthorization},
    {SipHdrTypeContactNormal, "Contact", 'm', Store::Contact, SipHdrTypeContactAny},
    {SipHdrTypeContactWildCard, "Contact", 'm', Store::Contact, SipHdrTypeContactAny},
    {SipHdrTypeContactAny, "Contact", 'm', Store::Contact, SipHdrTypeContactAny},
    {SipHdrTypeMaxForwards, "Max-Forwards", 0, Store::Generic, SipHdrTypeMaxForwards},
    {SipHdrTypeOrganization, "Organization", 0, Store::Generic, SipHdrTypeOrganization},
    {SipHdrTypePriority, "Priority", 0, Store::Generic, SipHdrTypePriority},
    {SipHdrTypeSubject, "Subject", 's', Store::Generic, SipHdrTypeSubject},
    {SipHdrTypeProxyAuthorization, "Proxy-Authorization", 0, Store::ProxyAuthorization, SipHdrTypeProxyAuthorization},
    {SipHdrTypeProxyRequire, "Proxy-Require", 0, Store::Generic, SipHdrTypeProxyRequire},
    {SipHdrTypeRoute, "Route", 0, Store::Route, SipHdrTypeRoute},
    {SipHdrTypeRequire, "Require", 0, Store::Generic, SipHdrTypeRequire},
    {SipHdrTypeUserAgent, "User-Agent", 0, Store::Generic, SipHdrTypeUserAgent},
    {SipHdrTypeAllow, "Allow", 0, Store::Allow, SipHdrTypeAllow},
    {SipHdrTypeProxyAuthenticate, "Proxy-Authenticate", 0, Store::ProxyAuthenticate, SipHdrTypeProxyAuthenticate},
    {SipHdrTypeUnsupported, "Unsupported", 0, Store::Generic, SipHdrTypeUnsupported},
    {SipHdrTypeWarning, "Warning", 0, Store::Generic, SipHdrTypeWarning},
    {SipHdrTypeWwwAuthenticate, "WWW-Authenticate", 0, Store::WwwAuthenticate, SipHdrTypeWwwAuthenticate},
    {SipHdrTypeRetryAfterSec, "Retry-After", 0, Store::Generic, SipHdrTypeRetryAfterAny},
    {SipHdrTypeRetryAfterAny, "Retry-After", 0, Store::Generic, SipHdrTypeRetryAfterAny},
    {SipHdrTypeServer, "Server", 0, Store::Generic, SipHdrTypeServer},
    {SipHdrTypeSupported, "Supported", 'k', Store::Generic, SipHdrTypeSupported},
    {SipHdrTypeMinExpires, "Min-Expires", 0, Store::Generic, SipHdrTypeMinExpires},
    {SipHdrTypeContentDisposition, "Content-Disposition", 0, Store::Generic, SipHdrTypeContentDisposition},
    {SipHdrTypeCallInfo, "Call-Info", 0, Store::CallInfo, SipHdrTypeCallInfo},
    {SipHdrTypeUnknown, nullptr, 0, Store::Generic, SipHdrTypeUnknown},
    {SipHdrTypeAlertInfo, "Alert-Info", 0, Store::AlertInfo, SipHdrTypeAlertInfo},
    {SipHdrTypeInReplyTo, "In-Reply-To", 0, Store::Generic, SipHdrTypeInReplyTo},
    {SipHdrTypeErrorInfo, "Error-Info", 0, Store::ErrorInfo, SipHdrTypeErrorInfo},
    {SipHdrTypeMimeVersion, "MIME-Version", 0, Store::MimeVersion, SipHdrTypeMimeVersion},
    {SipHdrTypeContentLanguage, "Content-Language", 0, Store::Generic, SipHdrTypeContentLanguage},
    {SipHdrTypeReplyTo, "Reply-To", 0, Store::Generic, SipHdrTypeReplyTo},
    {SipHdrTypeAllowEvents, "Allow-Events", 'u', Store::Generic, SipHdrTypeAllowEvents},
    {SipHdrTypeRSeq, "RSeq", 0, Store::Generic, SipHdrTypeRSeq},
    {SipHdrTypeRAck, "RAck", 0, Store::Generic, SipHdrTypeRAck},
    {SipHdrTypeSubscriptionState, "Subscription-State", 0, Store::Generic, SipHdrTypeSubscriptionState},
    {SipHdrTypeReferTo, "Refer-To", 'r', Store::Generic, SipHdrTypeReferTo},
    {SipHdrTypeAuthenticationInfo, "Authentication-Info", 0, Store::AuthenticationInfo, SipHdrTypeAuthenticationInfo},
    {SipHdrTypeReferredBy, "Referred-By", 'b', Store::Generic, SipHdrTypeReferredBy},
    {SipHdrTypeReplaces, "Replaces", 0, Store::Generic, SipHdrTypeReplaces},
    {SipHdrTypeRetryAfterDate, "Retry-After", 0, Store::Generic, SipHdrTypeRetryAfterAny},
    {SipHdrTypeEvent, "Event", 'o', Store::Generic, SipHdrTypeEvent},
    {SipHdrTypeSessionExpires, "Session-Expires", 'x', Store::Generic, SipHdrTypeSessionExpires},
    {SipHdrTypeMinSE, "Min-SE", 0, Store::Generic, SipHdrTypeMinSE},
    {SipHdrTypeAcceptContact, "Accept-Contact", 'a', Store::Generic, SipHdrTypeAcceptContact},
    {SipHdrTypeBadHeader, nullptr, 0, Store::Generic, SipHdrTypeBadHeader},
};

bool all_digits(const char* v)
{
    if (!v || !*v)
        return false;
    for (; *v; ++v)
        if (!std::isdigit(static_cast<unsigned char>(*v)))
            return false;
    return true;
}

// Retry-After: delta-seconds, optionally followed by a comment and parameters.
bool leading_digits(const char* v)
{
    return v && std::isdigit(static_cast<unsigned char>(*v));
}

} // namespace

const HeaderInfo* header_info(SipHeaderType type)
{
    return type < SipHdrTypeCount ? &kHeaders[type] : nullptr;
}

const StoreOps& store_ops(Store s)
{
    return kOps[static_cast<int>(s)];
}

namespace {

// Lower-case names of the header types (the "any" type of each family), looked up by
// a lower-cased copy of the name.
struct NameIndex {
    std::unordered_map<std::string_view, SipHeaderType> map;
    std::vector<std::string> names;
    NameIndex()
    {
        names.reserve(SipHdrTypeCount);
        for (const HeaderInfo& h : kHeaders) {
            if (!h.name || h.type != h.family)
                continue;
            std::string n = h.name;
            for (char& c : n)
                c = lower(c);
            names.push_back(n);
        }
        size_t k = 0;
        for (const HeaderInfo& h : kHeaders) {
            if (!h.name || h.type != h.family)
                continue;
            map.emplace(std::string_view(names[k]), h.type);
            ++k;
        }
    }
};

const NameIndex& name_index()
{
    static const NameIndex index;
    return index;
}

} // namespace

SipHeaderType type_from_name(const char* name, size_t len)
{
    if (len == 1) {
        switch (lower(name[0])) {
        case 'i': return SipHdrTypeCallId;
        case 'f': return SipHdrTypeFrom;
        case 't': return SipHdrTypeTo;
        case 'v': return SipHdrTypeVia;
        case 'm': return SipHdrTypeContactAny;
        case 'l': return SipHdrTypeContentLength;
        case 'c': return SipHdrTypeContentType;
        case 'e': return SipHdrTypeContentEncoding;
        case 'k': return SipHdrTypeSupported;
        case 'o': return SipHdrTypeEvent;
        case 'r': return SipHdrTypeReferTo;
        case 'b': return SipHdrTypeReferredBy;
        case 's': return SipHdrTypeSubject;
        case 'u': return SipHdrTypeAllowEvents;
        case 'x': return SipHdrTypeSessionExpires;
        case 'a': return SipHdrTypeAcceptContact;
        default: return SipHdrTypeUnknown;
        }
    }
    char buf[32];
    if (len == 0 || len > sizeof buf)
        return SipHdrTypeUnknown;
    for (size_t i = 0; i < len; ++i)
        buf[i] = lower(name[i]);
    const auto& map = name_index().map;
    auto it = map.find(std::string_view(buf, len));
    return it == map.end() ? SipHdrTypeUnknown : it->second;
}

namespace {
bool token(const char* t)
{
    if (!t || !*t)
        return false;
    for (; *t; ++t)
        if (!token_char(*t))
            return false;
    return true;
}

// A Via's sent-by host: a name, an IPv4 address or an IPv6 address (osip keeps it
// without its brackets).
bool sent_by_host(const char* h)
{
    for (; *h; ++h) {
        const char c = *h;
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']')
            return false;
    }
    return true;
}

// A port: digits only, at most 65535 (five digits alone would let 99999 pass).
bool port_number(const char* p)
{
    return all_digits(p) && std::strlen(p) <= 5 && std::atol(p) <= 65535;
}

// osip reads credentials and challenges leniently (an unknown word before the
// scheme, parameters it does not know are dropped) and may print what it kept in a
// form it cannot read: such a value is refused as if it were not well formed.
bool reads_back(Store store, const void* obj)
{
    const StoreOps& ops = store_ops(store);
    char* text = nullptr;
    if (ops.to_str(obj, &text) != OSIP_SUCCESS || !text)
        return false;
    void* again = nullptr;
    const bool good = ops.init(&again) == OSIP_SUCCESS && ops.parse(again, text) == OSIP_SUCCESS;
    if (again)
        ops.free(again);
    osip_free(text);
    return good;
}
} // namespace

bool record_complete(Store store, const void* obj)
{
    switch (store) {
    case Store::Authorization:
    case Store::ProxyAuthorization:
    case Store::WwwAuthenticate:
    case Store::ProxyAuthenticate:
    case Store::AuthenticationInfo:
        return reads_back(store, obj);
    case Store::Via: {
        const osip_via_t* v = static_cast<const osip_via_t*>(obj);
        // osip reads a parameter without a name after a blank ("; =x") but prints
        // it as ";=x", which it refuses.
        // osip also takes whatever stands before the first "/" as the protocol's
        // name and anything up to the parameters as sent-by, blanks and commas
        // included; printed, such a Via no longer reads as one value.
        return v->host && *v->host && v->version && v->protocol && sent_by_host(v->host) &&
               (!v->port || port_number(v->port)) && reads_back(store, obj);
    }
    case Store::From:
    case Store::To:
    case Store::Route:
    case Store::RecordRoute: {
        const osip_uri_t* u = static_cast<const osip_from_t*>(obj)->url;
        // osip prints "<sip:h>" for a one-letter host alone but cannot read it back.
        return u != nullptr && !(u->host && std::strlen(u->host) == 1 && !u->username && !u->port);
    }
    case Store::CallId: {
        const osip_call_id_t* c = static_cast<const osip_call_id_t*>(obj);
        return c->number && *c->number;
    }
    case Store::Cseq: {
        const osip_cseq_t* c = static_cast<const osip_cseq_t*>(obj);
        return all_digits(c->number) && std::strlen(c->number) <= 10 && c->method && *c->method;
    }
    case Store::ContentType: {
        const osip_content_type_t* c = static_cast<const osip_content_type_t*>(obj);
        if (!token(c->type) || !token(c->subtype))
            return false;
        // osip cannot print every parameter form it reads (a name without value).
        char* text = nullptr;
        if (osip_content_type_to_str(c, &text) != OSIP_SUCCESS || !text)
            return false;
        osip_free(text);
        return true;
    }
    default:
        return true;
    }
}

bool matches_subtype(SipHeaderType asked, const void* obj, Store store)
{
    switch (asked) {
    case SipHdrTypeContactNormal:
    case SipHdrTypeContactWildCard: {
        const osip_contact_t* c = static_cast<const osip_contact_t*>(obj);
        bool wild = c->url == nullptr && c->displayname && std::strcmp(c->displayname, "*") == 0;
        return (asked == SipHdrTypeContactWildCard) == wild;
    }
    case SipHdrTypeExpiresSec:
    case SipHdrTypeExpiresDate: {
        if (store != Store::Generic)
            return false;
        bool num = all_digits(static_cast<const osip_header_t*>(obj)->hvalue);
        return (asked == SipHdrTypeExpiresSec) == num;
    }
    case SipHdrTypeRetryAfterSec:
    case SipHdrTypeRetryAfterDate: {
        bool num = leading_digits(static_cast<const osip_header_t*>(obj)->hvalue);
        return (asked == SipHdrTypeRetryAfterSec) == num;
    }
    default:
        return true;
    }
}

} // namespace sipkit

const char* sip_getHeaderNameFromType(SipHeaderType type)
{
    const sipkit::HeaderInfo* h = sipkit::header_info(type);
    return h ? h->name : nullptr;
}

SipHeaderType sip_getHeaderTypeFromName(const char* name)
{
    if (!name)
        return SipHdrTypeUnknown;
    return sipkit::type_from_name(name, std::strlen(name));
}
