// Decoding of datagrams into messages and encoding of messages into text.
//
// The framing is ours: start line, header lines with folded continuation lines joined,
// header names mapped (compact forms and the program's name hook), each header parsed
// on its own so that the parser hooks decide about every header, and the body cut at
// Content-Length. osip parses the single header values and prints the message.
#include "sip_internal.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace sipkit;

namespace {

char g_boundary[] = "boundary";
std::atomic<const SipParserHooks*> g_hooks{nullptr};
SipParserHooks g_hook_storage[2];
std::atomic<int> g_hook_slot{0};

int hook_accept_bad(SipHeaderType type, SipBadHeader* h)
{
    const SipParserHooks* k = g_hooks.load();
    return k && k->acceptBadHeader ? k->acceptBadHeader(type, h) : 0;
}
const char* hook_map_name(const char* name)
{
    const SipParserHooks* k = g_hooks.load();
    const char* out = nullptr;
    if (k && k->mapHeaderName && k->mapHeaderName(name, &out) && out && *out)
        return out;
    return nullptr;
}
int hook_accept_unknown(const char* name)
{
    const SipParserHooks* k = g_hooks.load();
    return k && k->acceptUnknownHeader ? k->acceptUnknownHeader(name) : 0;
}
int hook_filter(SipHeaderType type, const char* line)
{
    const SipParserHooks* k = g_hooks.load();
    return k && k->filterHeader ? k->filterHeader(type, line) : 1;
}
int hook_body(SipMessage* msg, const char* body, uint32_t len, char** nb, uint32_t* nlen)
{
    const SipParserHooks* k = g_hooks.load();
    return k && k->decodeMessageBody ? k->decodeMessageBody(msg, body, len, nb, nlen) : 0;
}

bool is_token_char(char c)
{
    return token_char(c);
}

bool is_ws(char c)
{
    return c == ' ' || c == '\t';
}

// Splits a header value at commas that are outside quotes and angle brackets.
void split_commas(const char* v, std::vector<std::string>& out)
{
    out.clear();
    bool quoted = false;
    int angle = 0;
    const char* s = v;
    for (const char* p = v;; ++p) {
        char c = *p;
        if (c == '\0' || (c == ',' && !quoted && angle == 0)) {
            const char* a = s;
            const char* b = p;
            while (a < b && is_ws(*a))
                ++a;
            while (b > a && is_ws(b[-1]))
                --b;
            out.emplace_back(a, b - a);
            if (c == '\0')
                break;
            s = p + 1;
            continue;
        }
        if (quoted && c == '\\' && p[1]) {
            ++p;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            ++angle;
        else if (!quoted && c == '>' && angle > 0)
            --angle;
    }
}

bool digits_only(const char* v)
{
    if (!*v)
        return false;
    for (; *v; ++v)
        if (!std::isdigit(static_cast<unsigned char>(*v)))
            return false;
    return true;
}

// Checks of the text headers whose syntax matters to the program.
bool generic_value_ok(SipHeaderType t, const char* v)
{
    switch (t) {
    case SipHdrTypeMaxForwards:
    case SipHdrTypeMinExpires:
    case SipHdrTypeRSeq:
        return digits_only(v) && std::strlen(v) <= 10;
    case SipHdrTypeExpiresAny:
        return *v != '\0';
    case SipHdrTypeSessionExpires:
    case SipHdrTypeMinSE:
    case SipHdrTypeRetryAfterAny:
        return std::isdigit(static_cast<unsigned char>(*v));
    case SipHdrTypeEvent:
        return is_token_char(*v);
    case SipHdrTypeReferTo:
    case SipHdrTypeReferredBy:
    case SipHdrTypeReplyTo: {
        osip_from_t* f = nullptr;
        osip_from_init(&f);
        bool ok = osip_from_parse(f, v) == OSIP_SUCCESS && f->url != nullptr;
        osip_from_free(f);
        return ok;
    }
    default:
        return true;
    }
}

void add_text_header(SipMessage* msg, const char* name, const char* value, bool bad)
{
    osip_header_t* h = nullptr;
    osip_header_init(&h);
    h->hname = odup(name);
    h->hvalue = odup(value);
    osip_list_add(&msg->m->headers, h, -1);
    if (bad)
        msg->bad.push_back(h);
}

const char* valid_transports[] = {"UDP", "TCP", "TLS", "SCTP", "WS", "WSS", "TLS-SCTP"};

bool via_acceptable(const osip_via_t* v)
{
    if (!v->version || std::strcmp(v->version, "2.0") != 0 || !v->protocol || !v->host || !*v->host)
        return false;
    for (const char* t : valid_transports)
        if (osip_strcasecmp(v->protocol, t) == 0)
            return true;
    return false;
}

// A topmost Via whose sent-protocol osip refuses: read it with a stand-in protocol and
// keep the received one, so that the decoder can correct it and answer.
osip_via_t* lenient_via(const char* value)
{
    const char* sp = value;
    while (*sp && !is_ws(*sp))
        ++sp;
    if (!*sp)
        return nullptr;
    std::string token(value, sp - value);
    std::string text = "SIP/2.0/UDP";
    text += sp;
    osip_via_t* v = nullptr;
    osip_via_init(&v);
    if (osip_via_parse(v, text.c_str()) != OSIP_SUCCESS || !v->host) {
        osip_via_free(v);
        return nullptr;
    }
    size_t s1 = token.find('/');
    size_t s2 = s1 == std::string::npos ? std::string::npos : token.find('/', s1 + 1);
    if (s2 != std::string::npos) {
        oset(&v->version, token.substr(s1 + 1, s2 - s1 - 1).c_str());
        oset(&v->protocol, token.substr(s2 + 1).c_str());
    } else {
        oset(&v->version, "");
        oset(&v->protocol, token.c_str());
    }
    return v;
}

bool uri_is_sip(const osip_uri_t* u)
{
    return u && u->scheme && u->string == nullptr &&
           (osip_strcasecmp(u->scheme, "sip") == 0 || osip_strcasecmp(u->scheme, "sips") == 0);
}

// Parses the request or status line into msg; false when it is not one.
bool parse_start_line(const char* s, size_t n, SipMessage* msg)
{
    osip_message_t* m = msg->m;
    if (n >= 4 && std::memcmp(s, "SIP/", 4) == 0) {
        // SIP-Version SP Status-Code SP Reason-Phrase
        const char* sp = static_cast<const char*>(std::memchr(s, ' ', n));
        if (!sp)
            return false;
        std::string version(s, sp - s);
        const char* c = sp + 1;
        const char* end = s + n;
        if (end - c < 3 || !std::isdigit(static_cast<unsigned char>(c[0])) ||
            !std::isdigit(static_cast<unsigned char>(c[1])) || !std::isdigit(static_cast<unsigned char>(c[2])))
            return false;
        int code = (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
        if (code < 100 || code > 699)
            return false;
        const char* r = c + 3;
        if (r < end && *r != ' ')
            return false;
        std::string reason = r < end ? std::string(r + 1, end - r - 1) : std::string();
        if (version.size() < 7 || version.find_first_not_of("SIP/0123456789.") != std::string::npos)
            return false;
        msg->type = SipMessageResponse;
        oset(&m->sip_version, version.c_str());
        osip_message_set_status_code(m, code);
        oset(&m->reason_phrase, reason.c_str());
        return true;
    }
    // Method SP Request-URI SP SIP-Version
    const char* p = s;
    const char* end = s + n;
    while (p < end && is_token_char(*p))
        ++p;
    if (p == s || p >= end || *p != ' ')
        return false;
    std::string method(s, p - s);
    const char* u = p + 1;
    const char* ue = u;
    while (ue < end && *ue != ' ')
        ++ue;
    if (ue == u || ue >= end)
        return false;
    std::string uri(u, ue - u);
    std::string version(ue + 1, end - ue - 1);
    if (version.size() < 7 || version.compare(0, 4, "SIP/") != 0 ||
        version.find_first_not_of("SIP/0123456789.") != std::string::npos)
        return false;
    osip_uri_t* ru = nullptr;
    osip_uri_init(&ru);
    if (osip_uri_parse(ru, uri.c_str()) != OSIP_SUCCESS) {
        osip_uri_free(ru);
        return false;
    }
    msg->type = SipMessageRequest;
    oset(&m->sip_method, method.c_str());
    oset(&m->sip_version, version.c_str());
    osip_message_set_uri(m, ru);
    return true;
}

enum class HeaderResult { kept, rejected, via_fallback };

// Parses one typed header value (all comma-separated values of the line).
HeaderResult parse_typed(SipMessage* msg, const HeaderInfo* info, const char* value,
                         std::vector<std::string>& parts)
{
    const StoreOps& ops = store_ops(info->store);
    osip_message_t* m = msg->m;
    if (ops.single) {
        void** field = nullptr;
        switch (info->store) {
        case Store::From: field = reinterpret_cast<void**>(&m->from); break;
        case Store::To: field = reinterpret_cast<void**>(&m->to); break;
        case Store::CallId: field = reinterpret_cast<void**>(&m->call_id); break;
        case Store::Cseq: field = reinterpret_cast<void**>(&m->cseq); break;
        case Store::ContentType: field = reinterpret_cast<void**>(&m->content_type); break;
        case Store::ContentLength: field = reinterpret_cast<void**>(&m->content_length); break;
        case Store::MimeVersion: field = reinterpret_cast<void**>(&m->mime_version); break;
        default: return HeaderResult::rejected;
        }
        if (*field)
            return HeaderResult::rejected;  // a second one
        void* obj = nullptr;
        if (*value == '\0' || ops.init(&obj) != OSIP_SUCCESS)
            return HeaderResult::rejected;
        if (ops.parse(obj, value) != OSIP_SUCCESS || !record_complete(info->store, obj)) {
            ops.free(obj);
            return HeaderResult::rejected;
        }
        *field = obj;
        return HeaderResult::kept;
    }
    osip_list_t* list = nullptr;
    switch (info->store) {
    case Store::Via: list = &m->vias; break;
    case Store::Contact: list = &m->contacts; break;
    case Store::Route: list = &m->routes; break;
    case Store::RecordRoute: list = &m->record_routes; break;
    case Store::Authorization: list = &m->authorizations; break;
    case Store::ProxyAuthorization: list = &m->proxy_authorizations; break;
    case Store::WwwAuthenticate: list = &m->www_authenticates; break;
    case Store::ProxyAuthenticate: list = &m->proxy_authenticates; break;
    case Store::Allow: list = &m->allows; break;
    case Store::Accept: list = &m->accepts; break;
    case Store::AcceptEncoding: list = &m->accept_encodings; break;
    case Store::AcceptLanguage: list = &m->accept_languages; break;
    case Store::AlertInfo: list = &m->alert_infos; break;
    case Store::CallInfo: list = &m->call_infos; break;
    case Store::ErrorInfo: list = &m->error_infos; break;
    case Store::ContentEncoding: list = &m->content_encodings; break;
    case Store::AuthenticationInfo: list = &m->authentication_infos; break;
    default: return HeaderResult::rejected;
    }
    if (info->store == Store::Accept && *value == '\0') {
        void* obj = nullptr;
        ops.init(&obj);
        osip_list_add(list, obj, -1);
        return HeaderResult::kept;
    }
    bool first_via = info->store == Store::Via && osip_list_size(list) == 0;
    if (!ops.comma_list || !std::strchr(value, ',')) {
        // One value (the common case): parsed in place.
        void* obj = nullptr;
        bool good = *value != '\0' && ops.init(&obj) == OSIP_SUCCESS && ops.parse(obj, value) == OSIP_SUCCESS &&
                    record_complete(info->store, obj);
        bool lenient = false;
        if (!good) {
            if (obj)
                ops.free(obj);
            obj = first_via ? lenient_via(value) : nullptr;
            if (!obj)
                return HeaderResult::rejected;
            lenient = true;
        }
        osip_list_add(list, obj, -1);
        return lenient ? HeaderResult::via_fallback : HeaderResult::kept;
    }
    split_commas(value, parts);
    std::vector<void*> made;
    made.reserve(parts.size());
    bool lenient = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        void* obj = nullptr;
        bool good = !parts[i].empty() && ops.init(&obj) == OSIP_SUCCESS &&
                    ops.parse(obj, parts[i].c_str()) == OSIP_SUCCESS && record_complete(info->store, obj);
        if (!good) {
            if (obj)
                ops.free(obj);
            if (first_via && i == 0) {
                if (osip_via_t* v = lenient_via(parts[0].c_str())) {
                    made.push_back(v);
                    lenient = true;
                    continue;
                }
            }
            for (void* o : made)
                ops.free(o);
            return HeaderResult::rejected;
        }
        made.push_back(obj);
    }
    for (void* o : made)
        osip_list_add(list, o, -1);
    return lenient ? HeaderResult::via_fallback : HeaderResult::kept;
}

// Splits a multipart body into its parts; false when it is not well formed.
bool split_multipart(SipMessage* msg, const std::string& boundary, const char* body, size_t len)
{
    std::string delim = "--" + boundary;
    std::string text(body, len);
    size_t pos = text.find(delim);
    if (pos == std::string::npos)
        return false;
    std::vector<SipMsgBodyImpl*> parts;
    auto drop = [&parts] {
        for (SipMsgBodyImpl* p : parts)
            sip_freeSipMsgBody(p);
        return false;
    };
    for (;;) {
        pos += delim.size();
        if (text.compare(pos, 2, "--") == 0)
            break;  // closing delimiter
        size_t line_end = text.find('\n', pos);
        if (line_end == std::string::npos)
            return drop();
        size_t start = line_end + 1;
        size_t next = text.find("\n" + delim, start);
        if (next == std::string::npos)
            return drop();
        size_t content_end = next;
        if (content_end > start && text[content_end - 1] == '\r')
            --content_end;
        // Part headers up to the first empty line.
        std::string ct = "text/plain";
        size_t p = start;
        size_t data = std::string::npos;
        while (p <= content_end) {
            size_t e = text.find('\n', p);
            if (e == std::string::npos || e > content_end)
                e = content_end;
            size_t le = e;
            if (le > p && text[le - 1] == '\r')
                --le;
            if (le == p) {
                data = e + 1;
                break;
            }
            size_t colon = text.find(':', p);
            if (colon != std::string::npos && colon < le &&
                ieq(text.data() + p, colon - p, "Content-Type")) {
                size_t v = colon + 1;
                while (v < le && is_ws(text[v]))
                    ++v;
                ct = text.substr(v, le - v);
            }
            if (e >= content_end)
                break;
            p = e + 1;
        }
        if (data == std::string::npos || data > content_end)
            data = content_end;
        SipMsgBody* b = nullptr;
        sip_initUnknownMsgBody(&b, ct.c_str(), text.data() + data, content_end - data, nullptr);
        SipMsgBodyImpl* bi = static_cast<SipMsgBodyImpl*>(b);
        bi->dType = body_type_from_content_type(ct.data(), ct.size());
        parts.push_back(bi);
        pos = next + 1;
    }
    for (SipMsgBodyImpl* p : parts)
        sdf_listAppend(&msg->bodies, p, nullptr);
    return true;
}

void attach_body(SipMessage* msg, const char* body, size_t len)
{
    std::string ct;
    std::string boundary;
    if (const osip_content_type_t* c = msg->m->content_type) {
        char* s = nullptr;
        if (osip_content_type_to_str(c, &s) == OSIP_SUCCESS && s) {
            ct = s;
            osip_free(s);
        }
        if (c->type && osip_strcasecmp(c->type, "multipart") == 0) {
            osip_generic_param_t* b = nullptr;
            if (osip_generic_param_get_byname(const_cast<osip_list_t*>(&c->gen_params), g_boundary, &b) >= 0 &&
                b && b->gvalue) {
                boundary = b->gvalue;
                if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
                    boundary = boundary.substr(1, boundary.size() - 2);
            }
        }
    }
    if (!boundary.empty() && split_multipart(msg, boundary, body, len))
        return;
    SipMsgBody* b = nullptr;
    sip_initUnknownMsgBody(&b, ct.empty() ? "application/octet-stream" : ct.c_str(), body, len, nullptr);
    b->dType = body_type_from_content_type(ct.data(), ct.size());
    sdf_listAppend(&msg->bodies, b, nullptr);
}

} // namespace

void sip_installParserHooks(const SipParserHooks* hooks)
{
    if (!hooks) {
        g_hooks.store(nullptr);
        return;
    }
    int slot = g_hook_slot.fetch_add(1) & 1;
    g_hook_storage[slot] = *hooks;
    g_hooks.store(&g_hook_storage[slot]);
}

uint32_t sip_decodeMessage(const char* buf, size_t len, SipMessage** out, const char** next, SipError* err)
{
    if (out)
        *out = nullptr;
    if (next)
        *next = buf ? buf + len : nullptr;
    if (!buf || !out) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return SIP_DECODE_FAILED;
    }
    osip_start();
    auto failed = [err](SipError code) {
        sdf_fn_uaSetError(err, code);
        return SIP_DECODE_FAILED;
    };

    // Leading empty lines are ignored (RFC 3261 7.5).
    size_t i = 0;
    while (i < len && (buf[i] == '\r' || buf[i] == '\n'))
        ++i;
    if (i >= len)
        return failed(SDF_ERR_PARSE);

    // Header block: up to the first empty line (CRLF or a lone LF ends a line).
    // A header section without its empty line (a datagram cut short) is read for the
    // answer only: the message does not decode.
    size_t hb_end = len;
    size_t body_start = len;
    bool terminated = false;
    for (size_t pos = i; pos < len;) {
        const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', len - pos));
        if (!nl) {
            hb_end = len;
            body_start = len;
            break;
        }
        size_t e = nl - buf;
        size_t ce = e;
        if (ce > pos && buf[ce - 1] == '\r')
            --ce;
        if (ce == pos) {
            hb_end = pos;
            body_start = e + 1;
            terminated = true;
            break;
        }
        pos = e + 1;
    }
    if (std::memchr(buf + i, '\0', hb_end - i))
        return failed(SDF_ERR_PARSE);
    // A CR belongs to a line end: one inside a header value would be printed
    // as a line end and the message would not read back the same.
    for (const char* cr = buf + i; (cr = static_cast<const char*>(std::memchr(cr, '\r', buf + hb_end - cr)));
         ++cr)
        if (cr + 1 < buf + hb_end && cr[1] != '\n')
            return failed(SDF_ERR_PARSE);

    // Start line, then logical header lines with continuations joined by one blank.
    std::string work;
    work.resize(hb_end - i + 1);
    size_t wp = 0;
    std::vector<std::pair<size_t, size_t>> lines;  // start and end in work
    lines.reserve(24);
    const char* sl = nullptr;
    size_t sl_len = 0;
    bool open = false;
    size_t cur = 0;
    for (size_t pos = i; pos < hb_end;) {
        const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', hb_end - pos));
        size_t e = nl ? static_cast<size_t>(nl - buf) : hb_end;
        size_t ce = e;
        if (ce > pos && buf[ce - 1] == '\r')
            --ce;
        if (!sl) {
            sl = buf + pos;
            sl_len = ce - pos;
        } else if (is_ws(buf[pos])) {
            if (!open)
                return failed(SDF_ERR_PARSE);
            size_t s = pos;
            while (s < ce && is_ws(buf[s]))
                ++s;
            if (s < ce) {
                work[wp++] = ' ';
                std::memcpy(&work[wp], buf + s, ce - s);
                wp += ce - s;
            }
        } else {
            if (open) {
                lines.emplace_back(cur, wp);
                work[wp++] = '\0';
            }
            cur = wp;
            std::memcpy(&work[wp], buf + pos, ce - pos);
            wp += ce - pos;
            open = true;
        }
        pos = e + 1;
    }
    if (open) {
        lines.emplace_back(cur, wp);
        work[wp++] = '\0';
    }

    SipMessage* msg = new SipMessage;
    if (!sl || !parse_start_line(sl, sl_len, msg)) {
        unref(msg);
        return failed(SDF_ERR_PARSE);  // no request or response can be stored
    }
    *out = msg;

    bool via_fallback = false;
    std::vector<std::string> parts;
    std::string name_buf;
    for (auto& ln : lines) {
        char* line = &work[ln.first];
        char* colon = static_cast<char*>(std::memchr(line, ':', ln.second - ln.first));
        if (!colon)
            return failed(SDF_ERR_PARSE);
        char* ne = colon;
        while (ne > line && is_ws(ne[-1]))
            --ne;
        if (ne == line)
            return failed(SDF_ERR_PARSE);
        for (char* p = line; p < ne; ++p)
            if (!is_token_char(*p))
                return failed(SDF_ERR_PARSE);
        name_buf.assign(line, ne - line);
        const char* name = name_buf.c_str();
        if (const char* mapped = hook_map_name(name)) {
            name_buf = mapped;
            name = name_buf.c_str();
        }
        char* value = colon + 1;
        while (is_ws(*value))
            ++value;
        char* ve = line + (ln.second - ln.first);
        while (ve > value && is_ws(ve[-1]))
            --ve;

        SipHeaderType type = type_from_name(name, name_buf.size());
        if (type == SipHdrTypeUnknown) {
            *ve = '\0';
            if (hook_accept_unknown(name) == 0)
                add_text_header(msg, name, value, false);
            continue;
        }
        if (hook_filter(type, line) == 0)
            continue;
        *ve = '\0';
        const HeaderInfo* info = header_info(type);
        HeaderResult r;
        if (info->store == Store::Generic) {
            r = generic_value_ok(type, value) ? HeaderResult::kept : HeaderResult::rejected;
            if (r == HeaderResult::kept)
                add_text_header(msg, info->name, value, false);
        } else {
            bool had_via = osip_list_size(&msg->m->vias) > 0;
            r = parse_typed(msg, info, value, parts);
            // A topmost Via osip could only read with a stand-in protocol is never
            // taken as it is: the answer goes back with the corrected one.
            if (r == HeaderResult::via_fallback) {
                via_fallback = true;
                r = HeaderResult::kept;
            }
            if (r == HeaderResult::kept && info->store == Store::Via && !had_via &&
                !via_acceptable(static_cast<osip_via_t*>(osip_list_get(&msg->m->vias, 0))))
                via_fallback = true;
        }
        if (r == HeaderResult::kept)
            continue;
        // The program decides whether the message survives a header it cannot parse.
        SipBadHeader bh;
        std::string shown = std::string(info->name) + ":";
        bh.pName = strdup(shown.c_str());
        bh.pValue = strdup(value);
        int keep = (bh.pName && bh.pValue) ? hook_accept_bad(type, &bh) : 0;
        if (keep == 1)
            add_text_header(msg, info->name, bh.pValue ? bh.pValue : "", true);
        std::free(bh.pName);
        std::free(bh.pValue);
        if (keep != 1)
            return failed(SDF_ERR_PARSE);
    }

    osip_message_t* m = msg->m;
    if (!m->from || !m->to || !m->call_id || !m->cseq || !terminated)
        return failed(SDF_ERR_PARSE);
    if (msg->type == SipMessageRequest) {
        // RFC 3261 8.2.2 and 8.1.1.5: only version 2.0, and the CSeq names the request's
        // own method (an answer is handled by the CSeq method).
        if (!m->sip_version || std::strcmp(m->sip_version, "SIP/2.0") != 0)
            return failed(SDF_ERR_VERSION_NOT_SUPPORTED);
        if (!m->cseq->method || !m->sip_method || std::strcmp(m->cseq->method, m->sip_method) != 0)
            return failed(SDF_ERR_PARSE);
    }

    // Body: Content-Length bytes when given, else the rest of the datagram.
    size_t avail = len - body_start;
    size_t blen = avail;
    if (m->content_length && m->content_length->value) {
        unsigned long cl = std::strtoul(m->content_length->value, nullptr, 10);
        if (cl > avail)
            return failed(SDF_ERR_PARSE);
        blen = cl;
        if (next)
            *next = buf + body_start + blen;
    }
    if (blen > 0) {
        char* nb = nullptr;
        uint32_t nlen = 0;
        const char* b = buf + body_start;
        if (hook_body(msg, b, static_cast<uint32_t>(blen), &nb, &nlen) != 0 && nb) {
            attach_body(msg, nb, nlen);
            std::free(nb);
        } else {
            attach_body(msg, b, blen);
        }
    }

    if (via_fallback)
        return failed(SDF_ERR_VIA_NOT_ACCEPTABLE);
    if (!uri_is_sip(m->from->url))
        return failed(SDF_ERR_NOT_SIP_URL);
    // A redirection may name targets of any scheme (RFC 3261 8.1.3.4, 21.3): its
    // reader takes the ones it can call.
    const bool redirection = msg->type == SipMessageResponse && m->status_code >= 300 && m->status_code < 400;
    int nc = redirection ? 0 : osip_list_size(&m->contacts);
    for (int c = 0; c < nc; ++c) {
        osip_contact_t* ct = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, c));
        if (ct->url && !uri_is_sip(ct->url))
            return failed(SDF_ERR_NOT_SIP_URL);
    }
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return SIP_DECODE_OK;
}

namespace {

bool encode(SipMessage* msg, char** text, size_t* len, SipError* err)
{
    osip_message_t* m = msg->m;
    std::string joined;
    const std::string* body = &joined;
    uint32_t n = msg->bodies.size;
    if (n == 1) {
        SipMsgBodyImpl* b = static_cast<SipMsgBodyImpl*>(msg->bodies.items[0]);
        body = &body_text(b);
        if (!m->content_type && !b->content_type.empty()) {
            osip_content_type_t* ct = nullptr;
            osip_content_type_init(&ct);
            if (osip_content_type_parse(ct, b->content_type.c_str()) == OSIP_SUCCESS)
                m->content_type = ct;
            else
                osip_content_type_free(ct);
        }
    } else if (n > 1) {
        // Several bodies travel as multipart/mixed with the message's own boundary.
        std::string boundary = "qd7-boundary-1";
        osip_content_type_t* ct = m->content_type;
        osip_generic_param_t* bp = nullptr;
        if (ct && ct->type && osip_strcasecmp(ct->type, "multipart") == 0 &&
            osip_generic_param_get_byname(&ct->gen_params, g_boundary, &bp) >= 0 && bp && bp->gvalue) {
            boundary = bp->gvalue;
            if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
                boundary = boundary.substr(1, boundary.size() - 2);
        } else {
            if (ct)
                msg->retire(ct, reinterpret_cast<FreeFn>(osip_content_type_free));
            m->content_type = nullptr;
            osip_content_type_init(&ct);
            std::string v = "multipart/mixed;boundary=" + boundary;
            osip_content_type_parse(ct, v.c_str());
            m->content_type = ct;
        }
        for (uint32_t k = 0; k < n; ++k) {
            SipMsgBodyImpl* b = static_cast<SipMsgBodyImpl*>(msg->bodies.items[k]);
            joined += "--" + boundary + "\r\nContent-Type: " + b->content_type + "\r\n\r\n";
            joined += body_text(b);
            joined += "\r\n";
        }
        joined += "--" + boundary + "--\r\n";
    }
    if (!body->empty() && osip_message_set_body(m, body->data(), body->size()) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    osip_message_force_update(m);
    char* s = nullptr;
    size_t l = 0;
    int r = osip_message_to_str(m, &s, &l);
    osip_list_special_free(&m->bodies, reinterpret_cast<void (*)(void*)>(osip_body_free));
    osip_list_init(&m->bodies);
    if (r != OSIP_SUCCESS || !s)
        return fail(err, SDF_ERR_ENCODE);
    *text = s;
    *len = l;
    return ok(err);
}

} // namespace

bool sip_encodeMessage(SipMessage* msg, char* buf, size_t size, size_t* len, SipError* err)
{
    if (!msg || !buf || !len)
        return fail(err, SDF_ERR_INVALID_PARAM);
    char* s = nullptr;
    size_t l = 0;
    if (!encode(msg, &s, &l, err))
        return false;
    if (l + 1 > size) {
        osip_free(s);
        return fail(err, SDF_ERR_INVALID_PARAM);
    }
    std::memcpy(buf, s, l);
    buf[l] = '\0';
    *len = l;
    osip_free(s);
    return ok(err);
}

bool sip_encodeMessageToString(SipMessage* msg, char** text, size_t* len, SipError* err)
{
    if (!msg || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    char* s = nullptr;
    size_t l = 0;
    if (!encode(msg, &s, &l, err))
        return false;
    // osip allocates with malloc (no other allocator is installed): the caller frees
    // the text with free().
    *text = s;
    if (len)
        *len = l;
    return ok(err);
}
