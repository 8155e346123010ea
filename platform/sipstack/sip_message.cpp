// SIP message handles: start line, headers, parameters, address specifications and
// URLs over the osip records of a message.
#include "sip_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace sipkit;

// ---------------------------------------------------------------------------------
// Message records
// ---------------------------------------------------------------------------------

SipMessage::SipMessage()
{
    osip_start();
    osip_message_init(&m);
    sdf_listInit(&bodies, sip_freeSipMsgBodyElement, nullptr);
    sdf_fn_uaHandleCreated(SDF_HANDLE_MESSAGE);
}

SipMessage::~SipMessage()
{
    sdf_listDeleteAll(&bodies, nullptr);
    // Derived records and parked parts go first (Root), the message after them.
    for (auto& d : derived)
        osip_from_free(d.second);
    derived.clear();
    for (auto& p : parked)
        p.second(p.first);
    parked.clear();
    osip_message_free(m);
    sdf_fn_uaHandleReleased(SDF_HANDLE_MESSAGE);
}

namespace {

osip_list_t* store_list(osip_message_t* m, Store s)
{
    switch (s) {
    case Store::Via: return &m->vias;
    case Store::Contact: return &m->contacts;
    case Store::Route: return &m->routes;
    case Store::RecordRoute: return &m->record_routes;
    case Store::Authorization: return &m->authorizations;
    case Store::ProxyAuthorization: return &m->proxy_authorizations;
    case Store::WwwAuthenticate: return &m->www_authenticates;
    case Store::ProxyAuthenticate: return &m->proxy_authenticates;
    case Store::Allow: return &m->allows;
    case Store::Accept: return &m->accepts;
    case Store::AcceptEncoding: return &m->accept_encodings;
    case Store::AcceptLanguage: return &m->accept_languages;
    case Store::AlertInfo: return &m->alert_infos;
    case Store::CallInfo: return &m->call_infos;
    case Store::ErrorInfo: return &m->error_infos;
    case Store::ContentEncoding: return &m->content_encodings;
    case Store::AuthenticationInfo: return &m->authentication_infos;
    case Store::Generic: return &m->headers;
    default: return nullptr;
    }
}

void** store_field(osip_message_t* m, Store s)
{
    switch (s) {
    case Store::From: return reinterpret_cast<void**>(&m->from);
    case Store::To: return reinterpret_cast<void**>(&m->to);
    case Store::CallId: return reinterpret_cast<void**>(&m->call_id);
    case Store::Cseq: return reinterpret_cast<void**>(&m->cseq);
    case Store::ContentType: return reinterpret_cast<void**>(&m->content_type);
    case Store::ContentLength: return reinterpret_cast<void**>(&m->content_length);
    case Store::MimeVersion: return reinterpret_cast<void**>(&m->mime_version);
    default: return nullptr;
    }
}

bool is_bad(const SipMessage* msg, const void* h)
{
    return std::find(msg->bad.begin(), msg->bad.end(), h) != msg->bad.end();
}

// Type of a text header of a message.
SipHeaderType generic_type(const SipMessage* msg, const osip_header_t* h)
{
    if (is_bad(msg, h))
        return SipHdrTypeBadHeader;
    if (!h->hname)
        return SipHdrTypeUnknown;
    SipHeaderType t = type_from_name(h->hname, std::strlen(h->hname));
    // A known header kept as text by a direct osip call counts as an extension.
    if (t != SipHdrTypeUnknown && header_info(t)->store != Store::Generic)
        return SipHdrTypeUnknown;
    return t;
}

struct Found {
    void* obj;
    int pos;  // position in the osip list; -1 for a single field
};

// Headers of a type in message order.
void collect(SipMessage* msg, SipHeaderType type, std::vector<Found>& out)
{
    const HeaderInfo* info = header_info(type);
    if (void** f = store_field(msg->m, info->store)) {
        if (*f)
            out.push_back({*f, -1});
        return;
    }
    osip_list_t* list = store_list(msg->m, info->store);
    int n = osip_list_size(list);
    for (int i = 0; i < n; ++i) {
        void* o = osip_list_get(list, i);
        if (info->store == Store::Generic) {
            SipHeaderType t = generic_type(msg, static_cast<osip_header_t*>(o));
            if (t != type && !(header_info(t)->family == info->family && t == info->family))
                continue;
        }
        if (matches_subtype(type, o, info->store))
            out.push_back({o, i});
    }
}

// Forgets the parsed form of a text header (its value changes or it goes away).
void drop_derived(Root* root, const void* key)
{
    for (auto it = root->derived.begin(); it != root->derived.end(); ++it) {
        if (it->first == key) {
            root->retire(it->second, reinterpret_cast<FreeFn>(osip_from_free));
            root->derived.erase(it);
            return;
        }
    }
}

// Parsed name-addr form of a text header (Refer-To, Referred-By, Reply-To).
osip_from_t* derived_from(Root* root, osip_header_t* h)
{
    for (auto& d : root->derived)
        if (d.first == h)
            return d.second;
    osip_from_t* f = nullptr;
    if (osip_from_init(&f) != OSIP_SUCCESS)
        return nullptr;
    if (!h->hvalue || osip_from_parse(f, h->hvalue) != OSIP_SUCCESS) {
        osip_from_free(f);
        return nullptr;
    }
    root->derived.emplace_back(h, f);
    return f;
}

bool is_name_addr_generic(SipHeaderType t)
{
    return t == SipHdrTypeReferTo || t == SipHdrTypeReferredBy || t == SipHdrTypeReplyTo;
}

// The osip_from_t behind an address header (typed or text).
osip_from_t* addr_record(SipHeader* hdr)
{
    switch (hdr->store) {
    case Store::From:
    case Store::To:
    case Store::Contact:
    case Store::Route:
    case Store::RecordRoute:
        return static_cast<osip_from_t*>(hdr->obj);
    case Store::Generic:
        if (is_name_addr_generic(hdr->type))
            return derived_from(hdr->root, static_cast<osip_header_t*>(hdr->obj));
        return nullptr;
    default:
        return nullptr;
    }
}

// Writes a changed name-addr record back into the text of its header.
void sync_generic(osip_header_t* h, osip_from_t* f)
{
    if (!h || !f)
        return;
    char* text = nullptr;
    if (osip_from_to_str(f, &text) == OSIP_SUCCESS && text) {
        if (h->hvalue)
            osip_free(h->hvalue);
        h->hvalue = text;
    }
}

void sync_header(SipHeader* hdr)
{
    if (hdr->store == Store::Generic && is_name_addr_generic(hdr->type)) {
        osip_header_t* h = static_cast<osip_header_t*>(hdr->obj);
        sync_generic(h, derived_from(hdr->root, h));
    }
}

// Splits "Name: value" when the text starts with a header name that suits type.
// name_out is empty when the text is the value alone.
void split_header_text(SipHeaderType type, const char* text, std::string& name, std::string& value)
{
    name.clear();
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* s = p;
    while (*p && token_char(*p))
        ++p;
    const char* e = p;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool named = false;
    if (*p == ':' && e > s) {
        SipHeaderType t = type_from_name(s, e - s);
        const HeaderInfo* want = header_info(type);
        if (type == SipHdrTypeUnknown || type == SipHdrTypeBadHeader)
            named = true;
        else if (t != SipHdrTypeUnknown && header_info(t)->family == want->family)
            named = true;
    }
    const char* v = text;
    if (named) {
        name.assign(s, e - s);
        v = p + 1;
    }
    while (*v == ' ' || *v == '\t')
        ++v;
    value.assign(v);
    // Trailing line end and blanks are not part of the value.
    while (!value.empty() && std::strchr(" \t\r\n", value.back()))
        value.pop_back();
}

SipHeader* new_part_header(SipHeaderType type, void* obj)
{
    const HeaderInfo* info = header_info(type);
    const StoreOps& ops = store_ops(info->store);
    Root* r = make_part_root(obj, ops.free);
    SipHeader* h = new SipHeader(r, type, info->store, obj);
    unref(r);  // the view holds the only reference
    return h;
}

bool valid_type(SipHeaderType type)
{
    return header_info(type) != nullptr;
}

// Removes the header at a list position or the single field, parking its record.
void remove_found(SipMessage* msg, Store store, const Found& f)
{
    const StoreOps& ops = store_ops(store);
    if (f.pos < 0) {
        *store_field(msg->m, store) = nullptr;
    } else {
        osip_list_remove(store_list(msg->m, store), f.pos);
    }
    if (store == Store::Generic) {
        drop_derived(msg, f.obj);
        auto it = std::find(msg->bad.begin(), msg->bad.end(), f.obj);
        if (it != msg->bad.end())
            msg->bad.erase(it);
    }
    msg->retire(f.obj, ops.free);
}

// Inserts (replace=false) or replaces the index-th header of hdr's type.
bool place_header(SipMessage* msg, SipHeader* hdr, uint32_t index, bool replace, SipError* err)
{
    if (!msg || !hdr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const HeaderInfo* info = header_info(hdr->type);
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (info->store == Store::Generic) {
        osip_header_t* h = static_cast<osip_header_t*>(hdr->obj);
        if (!h->hname || !*h->hname)
            return fail(err, SDF_ERR_INVALID_PARAM);
    }
    std::vector<Found> found;
    collect(msg, hdr->type, found);
    if (index > found.size())
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    const StoreOps& ops = store_ops(info->store);
    void** field = store_field(msg->m, info->store);
    if (field && !replace && *field)
        return fail(err, SDF_ERR_INVALID_STATE);  // one per message
    if (field && index > 0)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);

    void* obj = hdr->obj;
    if (hdr->owns_alone(obj)) {
        hdr->adopt_into(msg);
    } else {
        void* copy = nullptr;
        if (ops.clone(obj, &copy) != OSIP_SUCCESS || !copy)
            return fail(err, SDF_ERR_NO_MEMORY);
        obj = copy;
    }
    if (field) {
        if (*field)
            remove_found(msg, info->store, Found{*field, -1});
        *field = obj;
    } else {
        osip_list_t* list = store_list(msg->m, info->store);
        int pos;
        if (index < found.size())
            pos = found[index].pos;
        else if (!found.empty())
            pos = found.back().pos + 1;
        else
            pos = -1;
        if (replace && index < found.size()) {
            remove_found(msg, info->store, found[index]);
        }
        if (pos < 0 || pos >= osip_list_size(list))
            osip_list_add(list, obj, -1);
        else
            osip_list_add(list, obj, pos);
    }
    if (hdr->type == SipHdrTypeBadHeader)
        msg->bad.push_back(static_cast<osip_header_t*>(obj));
    osip_message_force_update(msg->m);
    return ok(err);
}

// Quoted display names lose their quotes (and backslash escapes) when read.
std::string unquote(const char* s)
{
    std::string out;
    if (!s)
        return out;
    size_t n = std::strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        for (size_t i = 1; i + 1 < n; ++i) {
            if (s[i] == '\\' && i + 2 < n)
                ++i;
            out.push_back(s[i]);
        }
        return out;
    }
    return std::string(s);
}

std::string quote_if_needed(const char* s)
{
    bool plain = *s != '\0';
    for (const char* p = s; *p; ++p)
        if (!token_char(*p))
            plain = false;
    if (plain)
        return s;
    std::string out = "\"";
    for (const char* p = s; *p; ++p) {
        if (*p == '"' || *p == '\\')
            out.push_back('\\');
        out.push_back(*p);
    }
    out.push_back('"');
    return out;
}

osip_generic_param_t* find_param(osip_list_t* list, const char* name)
{
    int n = osip_list_size(list);
    for (int i = 0; i < n; ++i) {
        osip_generic_param_t* p = static_cast<osip_generic_param_t*>(osip_list_get(list, i));
        if (p->gname && osip_strcasecmp(p->gname, name) == 0)
            return p;
    }
    return nullptr;
}

const char* text_value(SipHeader* hdr)
{
    if (hdr->store != Store::Generic)
        return nullptr;
    return static_cast<osip_header_t*>(hdr->obj)->hvalue;
}

} // namespace

// ---------------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------------

bool sip_initSipMessage(SipMessage** msg, SipMessageType type, SipError* err)
{
    if (!msg || (type != SipMessageRequest && type != SipMessageResponse))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMessage* m = new SipMessage;
    m->type = type;
    if (!m->m) {
        delete m;
        return fail(err, SDF_ERR_NO_MEMORY);
    }
    oset(&m->m->sip_version, "SIP/2.0");
    *msg = m;
    return ok(err);
}

void sip_freeSipMessage(SipMessage* msg)
{
    unref(msg);
}

void sip_addRefSipMessage(SipMessage* msg)
{
    if (msg)
        ref(msg);
}

bool sip_cloneSipMessage(SipMessage** dst, const SipMessage* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMessage* m = new SipMessage;
    osip_message_free(m->m);
    m->m = nullptr;
    if (osip_message_clone(src->m, &m->m) != OSIP_SUCCESS || !m->m) {
        if (!m->m)
            osip_message_init(&m->m);
        unref(m);
        return fail(err, SDF_ERR_NO_MEMORY);
    }
    m->type = src->type;
    // Text headers kept after a failed parse stay marked in the copy (same positions).
    for (osip_header_t* b : src->bad) {
        int n = osip_list_size(&src->m->headers);
        for (int i = 0; i < n; ++i)
            if (osip_list_get(&src->m->headers, i) == b)
                m->bad.push_back(static_cast<osip_header_t*>(osip_list_get(&m->m->headers, i)));
    }
    for (uint32_t i = 0; i < src->bodies.size; ++i) {
        SipMsgBody* copy = nullptr;
        if (!sip_cloneSipMsgBody(&copy, static_cast<SipMsgBody*>(src->bodies.items[i]), err)) {
            unref(m);
            return false;
        }
        sdf_listAppend(&m->bodies, copy, nullptr);
    }
    *dst = m;
    return ok(err);
}

bool sip_getMessageType(const SipMessage* msg, SipMessageType* type, SipError* err)
{
    if (!msg || !type)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *type = msg->type;
    return ok(err);
}

bool sip_getMethod(const SipMessage* msg, const char** method, SipError* err)
{
    if (!msg || !method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* m = nullptr;
    if (msg->type == SipMessageRequest)
        m = msg->m->sip_method;
    else if (msg->m->cseq)
        m = msg->m->cseq->method;
    if (!m)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *method = m;
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Start line
// ---------------------------------------------------------------------------------

bool sip_getReqLineFromSipReqMsg(SipMessage* msg, SipReqLine** line, SipError* err)
{
    if (!msg || !line)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (msg->type != SipMessageRequest || !msg->m->sip_method)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *line = new SipReqLine(msg);
    return ok(err);
}

void sip_freeSipReqLine(SipReqLine* line)
{
    release(line);
}

bool sip_getMethodFromReqLine(const SipReqLine* line, const char** method, SipError* err)
{
    if (!line || !method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!line->msg->m->sip_method)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *method = line->msg->m->sip_method;
    return ok(err);
}

bool sip_getVersionFromReqLine(const SipReqLine* line, const char** version, SipError* err)
{
    if (!line || !version)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!line->msg->m->sip_version)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *version = line->msg->m->sip_version;
    return ok(err);
}

bool sip_getAddrSpecFromReqLine(SipReqLine* line, SipAddrSpec** spec, SipError* err)
{
    if (!line || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!line->msg->m->req_uri)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *spec = new SipAddrSpec(line->msg, line->msg->m->req_uri);
    return ok(err);
}

bool sip_setAddrSpecInReqLine(SipReqLine* line, SipAddrSpec* spec, SipError* err)
{
    if (!line || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_message_t* m = line->msg->m;
    if (spec->uri == m->req_uri)
        return ok(err);
    osip_uri_t* copy = nullptr;
    if (osip_uri_clone(spec->uri, &copy) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    line->msg->retire(m->req_uri, reinterpret_cast<FreeFn>(osip_uri_free));
    m->req_uri = copy;
    osip_message_force_update(m);
    return ok(err);
}

bool sip_setReqLineInSipReqMsg(SipMessage* msg, const char* method, const char* uri, SipError* err)
{
    if (!msg || !method || !uri || msg->type != SipMessageRequest || !*method)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_uri_t* u = nullptr;
    osip_uri_init(&u);
    std::string text(uri);
    if (osip_uri_parse(u, &text[0]) != OSIP_SUCCESS) {
        osip_uri_free(u);
        return fail(err, SDF_ERR_PARSE);
    }
    oset(&msg->m->sip_method, method);
    oset(&msg->m->sip_version, "SIP/2.0");
    msg->retire(msg->m->req_uri, reinterpret_cast<FreeFn>(osip_uri_free));
    msg->m->req_uri = u;
    osip_message_force_update(msg->m);
    return ok(err);
}

bool sip_getStatusLineFromSipRespMsg(SipMessage* msg, SipStatusLine** line, SipError* err)
{
    if (!msg || !line)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (msg->type != SipMessageResponse)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *line = new SipStatusLine(msg);
    return ok(err);
}

void sip_freeSipStatusLine(SipStatusLine* line)
{
    release(line);
}

bool sip_getStatusCodeNumFromStatusLine(const SipStatusLine* line, uint16_t* code, SipError* err)
{
    if (!line || !code)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *code = static_cast<uint16_t>(line->msg->m->status_code);
    return ok(err);
}

bool sip_getReasonFromStatusLine(const SipStatusLine* line, const char** reason, SipError* err)
{
    if (!line || !reason)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* r = line->msg->m->reason_phrase;
    *reason = r ? r : "";
    return ok(err);
}

bool sip_getVersionFromStatusLine(const SipStatusLine* line, const char** version, SipError* err)
{
    if (!line || !version)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!line->msg->m->sip_version)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *version = line->msg->m->sip_version;
    return ok(err);
}

const char* sip_getReasonPhrase(uint16_t code)
{
    const char* r = osip_message_get_reason(code);
    return r ? r : "Unknown";
}

bool sip_setStatusLineInSipRespMsg(SipMessage* msg, uint16_t code, const char* reason, SipError* err)
{
    if (!msg || msg->type != SipMessageResponse || code < 100 || code > 699)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_message_set_status_code(msg->m, code);
    oset(&msg->m->reason_phrase, reason ? reason : sip_getReasonPhrase(code));
    oset(&msg->m->sip_version, "SIP/2.0");
    osip_message_force_update(msg->m);
    return ok(err);
}

bool sip_getStatusLineAsString(SipMessage* msg, char** text, SipError* err)
{
    if (!msg || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (msg->type != SipMessageResponse)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    std::string s = msg->m->sip_version ? msg->m->sip_version : "SIP/2.0";
    s += ' ';
    s += std::to_string(msg->m->status_code);
    s += ' ';
    if (msg->m->reason_phrase)
        s += msg->m->reason_phrase;
    *text = strdup(s.c_str());
    if (!*text)
        return fail(err, SDF_ERR_NO_MEMORY);
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------------

bool sip_getHeaderCount(SipMessage* msg, SipHeaderType type, uint32_t* count, SipError* err)
{
    if (!msg || !count || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::vector<Found> found;
    collect(msg, type, found);
    *count = static_cast<uint32_t>(found.size());
    return ok(err);
}

bool sip_getHeaderAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index, SipHeader** hdr,
                          SipError* err)
{
    if (!msg || !hdr || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    const HeaderInfo* info = header_info(type);
    void* obj = nullptr;
    if (info->store == Store::Via || (info->store != Store::Generic && info->family == type &&
                                      !store_field(msg->m, info->store))) {
        // Fast path: the list holds exactly this type.
        obj = osip_list_get(store_list(msg->m, info->store), static_cast<int>(index));
    } else {
        std::vector<Found> found;
        collect(msg, type, found);
        if (index < found.size())
            obj = found[index].obj;
    }
    if (!obj)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *hdr = new SipHeader(msg, type, info->store, obj);
    return ok(err);
}

bool sip_getHeaderAsString(SipHeader* hdr, char** text, SipError* err)
{
    if (!hdr || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const StoreOps& ops = store_ops(hdr->store);
    char* value = nullptr;
    if (ops.to_str(hdr->obj, &value) != OSIP_SUCCESS || !value)
        return fail(err, SDF_ERR_ENCODE);
    std::string line;
    if (hdr->store == Store::Generic) {
        line = value;  // osip prints text headers with their name
    } else {
        line = header_info(hdr->type)->name;
        line += ": ";
        line += value;
    }
    osip_free(value);
    *text = strdup(line.c_str());
    if (!*text)
        return fail(err, SDF_ERR_NO_MEMORY);
    return ok(err);
}

bool sip_getHeaderAsStringAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index, char** text,
                                  SipError* err)
{
    SipHeader* hdr = nullptr;
    if (!sip_getHeaderAtIndex(msg, type, index, &hdr, err))
        return false;
    bool r = sip_getHeaderAsString(hdr, text, err);
    sip_freeSipHeader(hdr);
    return r;
}

bool sip_getTypeFromHeader(const SipHeader* hdr, SipHeaderType* type, SipError* err)
{
    if (!hdr || !type)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *type = hdr->type;
    return ok(err);
}

bool sip_initSipHeader(SipHeader** hdr, SipHeaderType type, SipError* err)
{
    if (!hdr || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    const HeaderInfo* info = header_info(type);
    void* obj = nullptr;
    if (store_ops(info->store).init(&obj) != OSIP_SUCCESS || !obj)
        return fail(err, SDF_ERR_NO_MEMORY);
    if (info->store == Store::Generic && info->name)
        static_cast<osip_header_t*>(obj)->hname = odup(info->name);
    *hdr = new_part_header(type, obj);
    return ok(err);
}

bool sip_parseSipHeader(SipHeader** hdr, SipHeaderType type, const char* text, SipError* err)
{
    if (!hdr || !text || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string name, value;
    split_header_text(type, text, name, value);
    const HeaderInfo* info = header_info(type);
    if ((type == SipHdrTypeUnknown || type == SipHdrTypeBadHeader) && name.empty())
        return fail(err, SDF_ERR_PARSE);
    SipHeader* h = nullptr;
    if (!sip_initSipHeader(&h, type, err))
        return false;
    if (info->store == Store::Generic) {
        osip_header_t* g = static_cast<osip_header_t*>(h->obj);
        if (!name.empty() && (type == SipHdrTypeUnknown || type == SipHdrTypeBadHeader))
            oset(&g->hname, name.c_str());
        oset(&g->hvalue, value.c_str());
    } else if (value.empty() || store_ops(info->store).parse(h->obj, value.c_str()) != OSIP_SUCCESS ||
               !record_complete(info->store, h->obj)) {
        sip_freeSipHeader(h);
        return fail(err, SDF_ERR_PARSE);
    }
    *hdr = h;
    return ok(err);
}

bool sip_cloneSipHeader(SipHeader** dst, SipHeader* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sync_header(src);
    void* copy = nullptr;
    if (store_ops(src->store).clone(src->obj, &copy) != OSIP_SUCCESS || !copy)
        return fail(err, SDF_ERR_NO_MEMORY);
    *dst = new_part_header(src->type, copy);
    return ok(err);
}

void sip_freeSipHeader(SipHeader* hdr)
{
    release(hdr);
}

bool sip_insertHeaderAtIndex(SipMessage* msg, SipHeader* hdr, uint32_t index, SipError* err)
{
    return place_header(msg, hdr, index, false, err);
}

bool sip_setHeaderAtIndex(SipMessage* msg, SipHeader* hdr, uint32_t index, SipError* err)
{
    return place_header(msg, hdr, index, true, err);
}

bool sip_insertHeaderFromStringAtIndex(SipMessage* msg, SipHeaderType type, const char* text,
                                       uint32_t index, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipHeader* h = nullptr;
    if (!sip_parseSipHeader(&h, type, text, err))
        return false;
    bool r = place_header(msg, h, index, false, err);
    sip_freeSipHeader(h);
    return r;
}

bool sip_setHeaderFromStringAtIndex(SipMessage* msg, SipHeaderType type, const char* text,
                                    uint32_t index, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipHeader* h = nullptr;
    if (!sip_parseSipHeader(&h, type, text, err))
        return false;
    bool r = place_header(msg, h, index, true, err);
    sip_freeSipHeader(h);
    return r;
}

bool sip_deleteHeaderAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index, SipError* err)
{
    if (!msg || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::vector<Found> found;
    collect(msg, type, found);
    if (index >= found.size())
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    remove_found(msg, header_info(type)->store, found[index]);
    osip_message_force_update(msg->m);
    return ok(err);
}

bool sip_deleteAllHeaderType(SipMessage* msg, SipHeaderType type, SipError* err)
{
    if (!msg || !valid_type(type))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::vector<Found> found;
    collect(msg, type, found);
    // From the last so that the list positions of the others stay valid.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        remove_found(msg, header_info(type)->store, *it);
    osip_message_force_update(msg->m);
    return ok(err);
}

bool sip_getNameFromUnknownHdr(SipHeader* hdr, const char** name, SipError* err)
{
    if (!hdr || !name || hdr->store != Store::Generic)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* n = static_cast<osip_header_t*>(hdr->obj)->hname;
    if (!n)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *name = n;
    return ok(err);
}

bool sip_getBodyFromUnknownHdr(SipHeader* hdr, const char** body, SipError* err)
{
    if (!hdr || !body || hdr->store != Store::Generic)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* v = static_cast<osip_header_t*>(hdr->obj)->hvalue;
    *body = v ? v : "";
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Via
// ---------------------------------------------------------------------------------

namespace {
osip_via_t* via_of(SipHeader* hdr)
{
    return hdr && hdr->store == Store::Via ? static_cast<osip_via_t*>(hdr->obj) : nullptr;
}
} // namespace

bool sip_getSentProtocolFromViaHdr(SipHeader* hdr, const char** protocol, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !protocol)
        return fail(err, SDF_ERR_INVALID_PARAM);
    hdr->cache = "SIP/";
    hdr->cache += v->version ? v->version : "";
    hdr->cache += '/';
    hdr->cache += v->protocol ? v->protocol : "";
    *protocol = hdr->cache.c_str();
    return ok(err);
}

bool sip_setSentProtocolInViaHdr(SipHeader* hdr, const char* protocol, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !protocol)
        return fail(err, SDF_ERR_INVALID_PARAM);
    // "SIP/2.0/UDP": name, version and transport.
    const char* s1 = std::strchr(protocol, '/');
    const char* s2 = s1 ? std::strchr(s1 + 1, '/') : nullptr;
    if (!s1 || !s2 || s2 == s1 + 1 || s2[1] == '\0' || !ieq(protocol, s1 - protocol, "SIP") ||
        std::strpbrk(s2 + 1, " \t/;"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string version(s1 + 1, s2 - s1 - 1);
    oset(&v->version, version.c_str());
    oset(&v->protocol, s2 + 1);
    if (hdr->root != nullptr) {
        if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
            osip_message_force_update(m->m);
    }
    return ok(err);
}

bool sip_getSentByFromViaHdr(SipHeader* hdr, const char** sentBy, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !sentBy)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!v->host || !*v->host)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    bool v6 = std::strchr(v->host, ':') != nullptr;
    hdr->cache2.clear();
    if (v6)
        hdr->cache2 += '[';
    hdr->cache2 += v->host;
    if (v6)
        hdr->cache2 += ']';
    if (v->port && *v->port) {
        hdr->cache2 += ':';
        hdr->cache2 += v->port;
    }
    *sentBy = hdr->cache2.c_str();
    return ok(err);
}

bool sip_setSentByInViaHdr(SipHeader* hdr, const char* sentBy, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !sentBy || !*sentBy)
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string host, port;
    if (sentBy[0] == '[') {
        const char* close = std::strchr(sentBy, ']');
        if (!close)
            return fail(err, SDF_ERR_INVALID_PARAM);
        host.assign(sentBy + 1, close - sentBy - 1);
        if (close[1] == ':')
            port = close + 2;
        else if (close[1] != '\0')
            return fail(err, SDF_ERR_INVALID_PARAM);
    } else {
        const char* colon = std::strchr(sentBy, ':');
        host = colon ? std::string(sentBy, colon - sentBy) : std::string(sentBy);
        if (colon)
            port = colon + 1;
    }
    if (host.empty() || host.find_first_of(" \t;,") != std::string::npos)
        return fail(err, SDF_ERR_INVALID_PARAM);
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return fail(err, SDF_ERR_INVALID_PARAM);
    if (port.size() > 5 || (!port.empty() && std::atoi(port.c_str()) > 65535))
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&v->host, host.c_str());
    oset(&v->port, port.empty() ? nullptr : port.c_str());
    if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
        osip_message_force_update(m->m);
    return ok(err);
}

bool sip_getViaParamCountFromViaHdr(SipHeader* hdr, uint32_t* count, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&v->via_params));
    return ok(err);
}

bool sip_getViaParamAtIndexFromViaHdr(SipHeader* hdr, SipParam** param, uint32_t index, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !param)
        return fail(err, SDF_ERR_INVALID_PARAM);
    void* p = osip_list_get(&v->via_params, static_cast<int>(index));
    if (!p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *param = new SipParam(hdr->root, static_cast<osip_generic_param_t*>(p));
    return ok(err);
}

bool sip_insertViaParamAtIndexInViaHdr(SipHeader* hdr, SipParam* param, uint32_t index, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !param || !param->p->gname || !*param->p->gname)
        return fail(err, SDF_ERR_INVALID_PARAM);
    int n = osip_list_size(&v->via_params);
    if (index > static_cast<uint32_t>(n))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    osip_generic_param_t* p = param->p;
    if (param->owns_alone(p)) {
        param->adopt_into(hdr->root);
    } else if (osip_generic_param_clone(param->p, &p) != OSIP_SUCCESS) {
        return fail(err, SDF_ERR_NO_MEMORY);
    }
    osip_list_add(&v->via_params, p, static_cast<int>(index) == n ? -1 : static_cast<int>(index));
    if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
        osip_message_force_update(m->m);
    return ok(err);
}

bool sip_deleteViaParamAtIndexInViaHdr(SipHeader* hdr, uint32_t index, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v)
        return fail(err, SDF_ERR_INVALID_PARAM);
    void* p = osip_list_get(&v->via_params, static_cast<int>(index));
    if (!p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    osip_list_remove(&v->via_params, static_cast<int>(index));
    hdr->root->retire(p, reinterpret_cast<FreeFn>(osip_uri_param_free));
    if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
        osip_message_force_update(m->m);
    return ok(err);
}

bool sip_getBranchFromViaHdr(SipHeader* hdr, const char** branch, SipError* err)
{
    osip_via_t* v = via_of(hdr);
    if (!v || !branch)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_generic_param_t* p = find_param(&v->via_params, "branch");
    if (!p || !p->gvalue)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *branch = p->gvalue;
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------------

bool sip_initSipParam(SipParam** param, SipError* err)
{
    if (!param)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    osip_generic_param_t* p = nullptr;
    if (osip_generic_param_init(&p) != OSIP_SUCCESS || !p)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(p, reinterpret_cast<FreeFn>(osip_uri_param_free));
    *param = new SipParam(r, p);
    unref(r);
    return ok(err);
}

void sip_freeSipParam(SipParam* param)
{
    release(param);
}

bool sip_setNameInSipParam(SipParam* param, const char* name, SipError* err)
{
    if (!param || !name || !*name)
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&param->p->gname, name);
    return ok(err);
}

bool sip_getNameFromSipParam(SipParam* param, const char** name, SipError* err)
{
    if (!param || !name)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!param->p->gname)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *name = param->p->gname;
    return ok(err);
}

bool sip_setValueInSipParam(SipParam* param, const char* value, SipError* err)
{
    if (!param)
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&param->p->gvalue, value);
    return ok(err);
}

bool sip_getValueFromSipParam(SipParam* param, const char** value, SipError* err)
{
    if (!param || !value)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!param->p->gvalue)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *value = param->p->gvalue;
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Address headers
// ---------------------------------------------------------------------------------

bool sip_getDispNameFromHeader(SipHeader* hdr, const char** name, SipError* err)
{
    if (!hdr || !name)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_from_t* f = addr_record(hdr);
    if (!f)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!f->displayname || !*f->displayname)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    hdr->cache = unquote(f->displayname);
    *name = hdr->cache.c_str();
    return ok(err);
}

bool sip_setDispNameInHeader(SipHeader* hdr, const char* name, SipError* err)
{
    if (!hdr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_from_t* f = addr_record(hdr);
    if (!f)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!name || !*name)
        oset(&f->displayname, nullptr);
    else
        oset(&f->displayname, quote_if_needed(name).c_str());
    sync_header(hdr);
    return ok(err);
}

bool sip_getAddrSpecFromHeader(SipHeader* hdr, SipAddrSpec** spec, SipError* err)
{
    if (!hdr || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_from_t* f = addr_record(hdr);
    if (!f)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!f->url)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);  // wildcard Contact
    SipAddrSpec* s = new SipAddrSpec(hdr->root, f->url);
    if (const char* v = text_value(hdr)) {
        // Keep the URI text as received: its header part must not be unescaped.
        const char* lt = std::strchr(v, '<');
        const char* gt = lt ? std::strchr(lt, '>') : nullptr;
        if (lt && gt) {
            s->raw.assign(lt + 1, gt - lt - 1);
            s->has_raw = true;
        }
    }
    *spec = s;
    return ok(err);
}

bool sip_setAddrSpecInHeader(SipHeader* hdr, SipAddrSpec* spec, SipError* err)
{
    if (!hdr || !spec)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_from_t* f = addr_record(hdr);
    if (!f)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (f->url != spec->uri) {
        osip_uri_t* copy = nullptr;
        if (osip_uri_clone(spec->uri, &copy) != OSIP_SUCCESS)
            return fail(err, SDF_ERR_NO_MEMORY);
        hdr->root->retire(f->url, reinterpret_cast<FreeFn>(osip_uri_free));
        f->url = copy;
    }
    sync_header(hdr);
    if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
        osip_message_force_update(m->m);
    return ok(err);
}

bool sip_getTagFromHeader(SipHeader* hdr, const char** tag, SipError* err)
{
    return sip_getParamFromHeader(hdr, "tag", tag, err);
}

bool sip_setTagInHeader(SipHeader* hdr, const char* tag, SipError* err)
{
    if (!hdr || !tag || !*tag)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_from_t* f = addr_record(hdr);
    if (!f)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (osip_generic_param_t* p = find_param(&f->gen_params, "tag"))
        oset(&p->gvalue, tag);
    else
        osip_from_set_tag(f, odup(tag));
    sync_header(hdr);
    if (SipMessage* m = dynamic_cast<SipMessage*>(hdr->root))
        osip_message_force_update(m->m);
    return ok(err);
}

bool sip_getParamFromHeader(SipHeader* hdr, const char* name, const char** value, SipError* err)
{
    if (!hdr || !name || !value)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_list_t* params = nullptr;
    if (osip_from_t* f = addr_record(hdr))
        params = &f->gen_params;
    else if (hdr->store == Store::Via)
        params = &static_cast<osip_via_t*>(hdr->obj)->via_params;
    else if (hdr->store == Store::ContentType || hdr->store == Store::Accept)
        params = &static_cast<osip_content_type_t*>(hdr->obj)->gen_params;
    if (!params) {
        // Text headers: parameters after the first ';'.
        const char* v = text_value(hdr);
        if (!v)
            return fail(err, SDF_ERR_INVALID_PARAM);
        size_t nlen = std::strlen(name);
        for (const char* p = std::strchr(v, ';'); p; p = std::strchr(p + 1, ';')) {
            const char* s = p + 1;
            while (*s == ' ' || *s == '\t')
                ++s;
            if (osip_strncasecmp(s, name, nlen) != 0)
                continue;
            const char* e = s + nlen;
            while (*e == ' ' || *e == '\t')
                ++e;
            if (*e != '=' && *e != ';' && *e != '\0')
                continue;
            std::string val;
            if (*e == '=') {
                ++e;
                while (*e == ' ' || *e == '\t')
                    ++e;
                const char* end = e;
                while (*end && *end != ';')
                    ++end;
                val.assign(e, end - e);
                while (!val.empty() && (val.back() == ' ' || val.back() == '\t'))
                    val.pop_back();
            }
            hdr->cache2 = val;
            *value = hdr->cache2.c_str();
            return ok(err);
        }
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    }
    osip_generic_param_t* p = find_param(params, name);
    if (!p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *value = p->gvalue ? p->gvalue : "";
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Call-ID, CSeq, numbers, Event, Server, Content-Type
// ---------------------------------------------------------------------------------

bool sip_getValueFromCallIdHdr(SipHeader* hdr, const char** value, SipError* err)
{
    if (!hdr || !value || hdr->store != Store::CallId)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_call_id_t* c = static_cast<osip_call_id_t*>(hdr->obj);
    hdr->cache = c->number ? c->number : "";
    if (c->host) {
        hdr->cache += '@';
        hdr->cache += c->host;
    }
    *value = hdr->cache.c_str();
    return ok(err);
}

bool sip_getSeqNumFromCseqHdr(SipHeader* hdr, uint32_t* seq, SipError* err)
{
    if (!hdr || !seq || hdr->store != Store::Cseq)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_cseq_t* c = static_cast<osip_cseq_t*>(hdr->obj);
    if (!c->number)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    char* end = nullptr;
    unsigned long n = std::strtoul(c->number, &end, 10);
    if (end == c->number || *end != '\0' || n > 0xFFFFFFFFul)
        return fail(err, SDF_ERR_PARSE);
    *seq = static_cast<uint32_t>(n);
    return ok(err);
}

bool sip_getMethodFromCseqHdr(SipHeader* hdr, const char** method, SipError* err)
{
    if (!hdr || !method || hdr->store != Store::Cseq)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_cseq_t* c = static_cast<osip_cseq_t*>(hdr->obj);
    if (!c->method)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *method = c->method;
    return ok(err);
}

bool sip_getSecondsFromHeader(SipHeader* hdr, uint32_t* seconds, SipError* err)
{
    if (!hdr || !seconds)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* v = text_value(hdr);
    if (!v || !std::isdigit(static_cast<unsigned char>(*v)))
        return fail(err, SDF_ERR_INVALID_PARAM);
    uint64_t n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*v)); ++v) {
        n = n * 10 + static_cast<unsigned>(*v - '0');
        if (n > 0xFFFFFFFFull)
            n = 0xFFFFFFFFull;  // RFC 3261: larger values count as 2**32-1
    }
    *seconds = static_cast<uint32_t>(n);
    return ok(err);
}

bool sip_getEventTypeFromEventHdr(SipHeader* hdr, const char** eventType, SipError* err)
{
    if (!hdr || !eventType || hdr->type != SipHdrTypeEvent)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* v = text_value(hdr);
    const char* e = v ? v : "";
    while (*e && *e != ';' && *e != ' ' && *e != '\t')
        ++e;
    if (!v || e == v)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    hdr->cache.assign(v, e - v);
    *eventType = hdr->cache.c_str();
    return ok(err);
}

namespace {
// Products and comments of a Server or User-Agent value.
std::vector<std::string> products(const char* v)
{
    std::vector<std::string> out;
    const char* p = v ? v : "";
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char* s = p;
        if (*p == '(') {
            int depth = 0;
            for (; *p; ++p) {
                if (*p == '\\' && p[1]) {
                    ++p;
                    continue;
                }
                if (*p == '(')
                    ++depth;
                else if (*p == ')' && --depth == 0) {
                    ++p;
                    break;
                }
            }
        } else {
            while (*p && *p != ' ' && *p != '\t' && *p != '(')
                ++p;
        }
        out.emplace_back(s, p - s);
    }
    return out;
}
} // namespace

bool sip_getProductCountFromServerHdr(SipHeader* hdr, uint32_t* count, SipError* err)
{
    if (!hdr || !count || (hdr->type != SipHdrTypeServer && hdr->type != SipHdrTypeUserAgent))
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(products(text_value(hdr)).size());
    return ok(err);
}

bool sip_getProductAtIndexFromServerHdr(SipHeader* hdr, uint32_t index, const char** product,
                                        SipError* err)
{
    if (!hdr || !product || (hdr->type != SipHdrTypeServer && hdr->type != SipHdrTypeUserAgent))
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::vector<std::string> all = products(text_value(hdr));
    if (index >= all.size())
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    hdr->cache = all[index];
    *product = hdr->cache.c_str();
    return ok(err);
}

bool sip_getMediaTypeFromContentTypeHdr(SipHeader* hdr, const char** mediaType, SipError* err)
{
    if (!hdr || !mediaType || hdr->store != Store::ContentType)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_content_type_t* c = static_cast<osip_content_type_t*>(hdr->obj);
    if (!c->type || !c->subtype)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    hdr->cache = c->type;
    hdr->cache += '/';
    hdr->cache += c->subtype;
    *mediaType = hdr->cache.c_str();
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Address specifications and URLs
// ---------------------------------------------------------------------------------

namespace {
bool is_sip_scheme(const osip_uri_t* u, bool* secure)
{
    if (!u->scheme)
        return false;
    if (osip_strcasecmp(u->scheme, "sip") == 0) {
        *secure = false;
        return u->string == nullptr;
    }
    if (osip_strcasecmp(u->scheme, "sips") == 0) {
        *secure = true;
        return u->string == nullptr;
    }
    return false;
}

void touch(sipkit::Root* root)
{
    if (SipMessage* m = dynamic_cast<SipMessage*>(root))
        osip_message_force_update(m->m);
}
} // namespace

bool sip_parseAddrSpec(SipAddrSpec** spec, const char* text, SipError* err)
{
    if (!spec || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    osip_uri_t* u = nullptr;
    if (osip_uri_init(&u) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    if (osip_uri_parse(u, text) != OSIP_SUCCESS) {
        osip_uri_free(u);
        return fail(err, SDF_ERR_PARSE);
    }
    Root* r = make_part_root(u, reinterpret_cast<FreeFn>(osip_uri_free));
    SipAddrSpec* s = new SipAddrSpec(r, u);
    unref(r);
    s->raw = text;
    s->has_raw = true;
    *spec = s;
    return ok(err);
}

bool sip_cloneSipAddrSpec(SipAddrSpec** dst, SipAddrSpec* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_uri_t* u = nullptr;
    if (osip_uri_clone(src->uri, &u) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(u, reinterpret_cast<FreeFn>(osip_uri_free));
    SipAddrSpec* s = new SipAddrSpec(r, u);
    unref(r);
    s->raw = src->raw;
    s->has_raw = src->has_raw;
    *dst = s;
    return ok(err);
}

void sip_freeSipAddrSpec(SipAddrSpec* spec)
{
    release(spec);
}

bool sip_getAddrTypeFromAddrSpec(SipAddrSpec* spec, SipAddrType* type, SipError* err)
{
    if (!spec || !type)
        return fail(err, SDF_ERR_INVALID_PARAM);
    bool secure = false;
    if (is_sip_scheme(spec->uri, &secure))
        *type = secure ? SipAddrSipSUri : SipAddrSipUri;
    else
        *type = SipAddrReqUri;
    return ok(err);
}

bool sip_getAddrSpecAsString(SipAddrSpec* spec, char** text, SipError* err)
{
    if (!spec || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    char* s = nullptr;
    if (osip_uri_to_str(spec->uri, &s) != OSIP_SUCCESS || !s)
        return fail(err, SDF_ERR_ENCODE);
    *text = strdup(s);
    osip_free(s);
    if (!*text)
        return fail(err, SDF_ERR_NO_MEMORY);
    return ok(err);
}

bool sip_getUrlFromAddrSpec(SipAddrSpec* spec, SipUrl** url, SipError* err)
{
    if (!spec || !url)
        return fail(err, SDF_ERR_INVALID_PARAM);
    bool secure = false;
    if (!is_sip_scheme(spec->uri, &secure))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipUrl* u = new SipUrl(spec->root, spec->uri);
    u->raw = spec->raw;
    u->has_raw = spec->has_raw;
    *url = u;
    return ok(err);
}

void sip_freeSipUrl(SipUrl* url)
{
    release(url);
}

namespace {
bool url_part(SipUrl* url, const char* part, const char** out, SipError* err)
{
    if (!url || !out)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!part || !*part)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *out = part;
    return ok(err);
}

// A URL in a text header is also written back into that header's text.
void url_changed(SipUrl* url)
{
    Root* r = url->root;
    for (auto& d : r->derived) {
        if (d.second->url == url->uri) {
            sync_generic(static_cast<osip_header_t*>(const_cast<void*>(d.first)), d.second);
            url->has_raw = false;
            break;
        }
    }
    touch(r);
}
} // namespace

bool sip_getUserFromUrl(SipUrl* url, const char** user, SipError* err)
{
    return url_part(url, url ? url->uri->username : nullptr, user, err);
}

bool sip_getPasswordFromUrl(SipUrl* url, const char** password, SipError* err)
{
    return url_part(url, url ? url->uri->password : nullptr, password, err);
}

bool sip_getHostFromUrl(SipUrl* url, const char** host, SipError* err)
{
    return url_part(url, url ? url->uri->host : nullptr, host, err);
}

bool sip_getPortFromUrl(SipUrl* url, uint16_t* port, SipError* err)
{
    if (!url || !port)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* p = url->uri->port;
    if (!p || !*p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (*end != '\0' || n > 65535)
        return fail(err, SDF_ERR_PARSE);
    *port = static_cast<uint16_t>(n);
    return ok(err);
}

bool sip_getHeaderFromUrl(SipUrl* url, const char** headers, SipError* err)
{
    if (!url || !headers)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (url->has_raw) {
        size_t q = url->raw.find('?');
        if (q == std::string::npos || q + 1 >= url->raw.size())
            return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
        url->cache = url->raw.substr(q + 1);
        *headers = url->cache.c_str();
        return ok(err);
    }
    if (osip_list_size(&url->uri->url_headers) == 0)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    char* s = nullptr;
    if (osip_uri_to_str(url->uri, &s) != OSIP_SUCCESS || !s)
        return fail(err, SDF_ERR_ENCODE);
    const char* q = std::strchr(s, '?');
    url->cache = q ? q + 1 : "";
    osip_free(s);
    *headers = url->cache.c_str();
    return ok(err);
}

bool sip_getUrlParamFromUrl(SipUrl* url, const char* name, const char** value, SipError* err)
{
    if (!url || !name || !value)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_uri_param_t* p = find_param(&url->uri->url_params, name);
    if (!p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *value = p->gvalue ? p->gvalue : "";
    return ok(err);
}

bool sip_setUserInUrl(SipUrl* url, const char* user, SipError* err)
{
    if (!url)
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&url->uri->username, user && *user ? user : nullptr);
    url_changed(url);
    return ok(err);
}

bool sip_setHostInUrl(SipUrl* url, const char* host, SipError* err)
{
    if (!url || !host || !*host || std::strpbrk(host, " \t;?@<>\"\r\n"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&url->uri->host, host);
    url_changed(url);
    return ok(err);
}

bool sip_setPortInUrl(SipUrl* url, uint16_t port, SipError* err)
{
    if (!url)
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&url->uri->port, port ? std::to_string(port).c_str() : nullptr);
    url_changed(url);
    return ok(err);
}
