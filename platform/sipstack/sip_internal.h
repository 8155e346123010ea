// Inner records of the message and SDP handles (sip_message.h, sip_sdp.h). Only the
// toolkit's own sources include this header.
//
// Storage model: the osip objects of one message (or one SDP, or one part made on its
// own) belong to a Root. Handles are views: a pointer to an osip object plus a
// reference on its Root, so the storage outlives every handle. Parts deleted while
// views of the Root are alive are parked in the Root and freed with it.
#pragma once

#include "sdf_internal.h"
#include "sip_message.h"
#include "sip_sdp.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace sipkit {

using sdf_detail::fail;
using sdf_detail::ok;

typedef void (*FreeFn)(void*);

// Owner of a tree of osip objects.
struct Root {
    std::atomic<int> refs{1};
    std::atomic<int> views{0};                      // view handles alive on this root
    std::vector<std::pair<void*, FreeFn>> parked;   // deleted while views were alive
    std::vector<std::pair<const void*, osip_from_t*>> derived; // parsed text headers
    void* own = nullptr;                            // object a part root owns alone
    FreeFn ownFree = nullptr;
    Root* forward = nullptr;                        // root the own object moved into

    virtual ~Root();
    // Frees p now, or when the root ends if views may still point into it.
    void retire(void* p, FreeFn fn);
};

void ref(Root* r);
void unref(Root* r);

// A root for one part made on its own (a header, a parameter, a media line...).
Root* make_part_root(void* obj, FreeFn fn);

// Base of every view handle.
struct View {
    std::atomic<int> refs{1};
    Root* root = nullptr;
    SdfHandleKind kind;

    View(Root* r, SdfHandleKind k);
    virtual ~View();
    // Moves a part that its own root holds alone into another root (the caller has
    // linked the object into that root's tree). False when the part was already
    // somewhere else; the caller then inserts a copy instead.
    bool adopt_into(Root* target);
    bool owns_alone(const void* obj) const { return root->own == obj && root->forward == nullptr; }
};

template <class T> void release(T* h)
{
    if (h && h->refs.fetch_sub(1) == 1)
        delete h;
}

// Where a header type lives in an osip message.
enum class Store {
    Via, From, To, Contact, Route, RecordRoute, CallId, Cseq, ContentType, ContentLength,
    MimeVersion, Authorization, ProxyAuthorization, WwwAuthenticate, ProxyAuthenticate,
    Allow, Accept, AcceptEncoding, AcceptLanguage, AlertInfo, CallInfo, ErrorInfo,
    ContentEncoding, AuthenticationInfo, Generic
};

// Operations on the osip record of one store.
struct StoreOps {
    int (*init)(void** obj);
    void (*free)(void* obj);
    int (*parse)(void* obj, const char* text);
    int (*to_str)(const void* obj, char** text);
    int (*clone)(const void* obj, void** dst);
    bool single;      // one per message (From, To, Call-ID, ...)
    bool comma_list;  // a header line may hold several values separated by commas
};

struct HeaderInfo {
    SipHeaderType type;
    const char* name;  // canonical name
    char compact;      // compact form, 0 when none
    Store store;
    SipHeaderType family; // the "any" type of a group (Contact 21, Expires 8, ...)
};

const HeaderInfo* header_info(SipHeaderType type);
const StoreOps& store_ops(Store s);
// Type of a header name (compact forms, any case); SipHdrTypeUnknown when not known.
SipHeaderType type_from_name(const char* name, size_t len);
// False for a record osip accepted but that lacks a part the header must have
// (a Via without host, a CSeq without number, a Content-Type without subtype...).
bool record_complete(Store store, const void* obj);
// True when a header of family type "type" with this value belongs to the sub-type
// asked for (Contact with address / wildcard, Expires / Retry-After number / date).
bool matches_subtype(SipHeaderType asked, const void* obj, Store store);

} // namespace sipkit

// ---------------------------------------------------------------------------------
// The handle records
// ---------------------------------------------------------------------------------

struct SipMsgBodyImpl;

struct SipMessage : sipkit::Root {
    osip_message_t* m = nullptr;
    SipMessageType type = SipMessageRequest;
    SipList bodies;                         // SipMsgBodyImpl*, one reference each
    std::vector<osip_header_t*> bad;        // text headers kept after a failed parse
    SipMessage();
    ~SipMessage() override;
};

struct SipHeader : sipkit::View {
    SipHeaderType type;       // the type it was asked for or made with
    sipkit::Store store;
    void* obj;                // osip record of the store (osip_header_t for Generic)
    std::string cache;        // texts handed out (sent-by, display name, ...)
    std::string cache2;
    SipHeader(sipkit::Root* r, SipHeaderType t, sipkit::Store s, void* o)
        : View(r, SDF_HANDLE_HEADER), type(t), store(s), obj(o) {}
};

struct SipParam : sipkit::View {
    osip_generic_param_t* p;
    SipParam(sipkit::Root* r, osip_generic_param_t* o) : View(r, SDF_HANDLE_OTHER), p(o) {}
};

struct SipAddrSpec : sipkit::View {
    osip_uri_t* uri;
    std::string raw;   // URI text as received, when known (keeps URL headers unescaped)
    bool has_raw = false;
    SipAddrSpec(sipkit::Root* r, osip_uri_t* u) : View(r, SDF_HANDLE_OTHER), uri(u) {}
};

struct SipUrl : sipkit::View {
    osip_uri_t* uri;
    std::string raw;
    bool has_raw = false;
    std::string cache;
    SipUrl(sipkit::Root* r, osip_uri_t* u) : View(r, SDF_HANDLE_OTHER), uri(u) {}
};

struct SipReqLine : sipkit::View {
    SipMessage* msg;
    SipReqLine(SipMessage* m) : View(m, SDF_HANDLE_OTHER), msg(m) {}
};

struct SipStatusLine : sipkit::View {
    SipMessage* msg;
    SipStatusLine(SipMessage* m) : View(m, SDF_HANDLE_OTHER), msg(m) {}
};

struct SdpMessage : sipkit::Root {
    sdp_message_t* s = nullptr;
    SdpMessage();
    ~SdpMessage() override;
};

struct SipMsgBodyImpl : SipMsgBody {
    std::atomic<int> refs{1};
    std::string content_type;  // media type with parameters
    std::string text;          // bytes of the body (stale while an SDP is attached)
    SdpMessage* sdp = nullptr; // parsed or attached SDP (one reference)
    bool sdp_failed = false;   // parsing the text as SDP failed once
    SipMsgBodyImpl();
    ~SipMsgBodyImpl();
};

struct SipMessageSummary {
    std::atomic<int> refs{1};
    uint32_t status = 0;
    bool has_account = false;
    std::string account;
    bool has_voice = false;
    uint32_t voice_new = 0;
    uint32_t voice_old = 0;
    SipMessageSummary();
    ~SipMessageSummary();
};

struct SdpOrigin : sipkit::View {
    sdp_message_t* s;  // the origin fields of this SDP record
    SdpOrigin(sipkit::Root* r, sdp_message_t* o) : View(r, SDF_HANDLE_SDP), s(o) {}
};

struct SdpConnection : sipkit::View {
    sdp_connection_t* c;
    SdpConnection(sipkit::Root* r, sdp_connection_t* o) : View(r, SDF_HANDLE_SDP), c(o) {}
};

struct SdpMedia : sipkit::View {
    sdp_media_t* md;
    std::string cache;
    SdpMedia(sipkit::Root* r, sdp_media_t* o) : View(r, SDF_HANDLE_SDP), md(o) {}
};

struct SdpAttr : sipkit::View {
    sdp_attribute_t* a;
    SdpAttr(sipkit::Root* r, sdp_attribute_t* o) : View(r, SDF_HANDLE_SDP), a(o) {}
};

struct SdpTime : sipkit::View {
    sdp_time_descr_t* t;
    SdpTime(sipkit::Root* r, sdp_time_descr_t* o) : View(r, SDF_HANDLE_SDP), t(o) {}
};

namespace sipkit {

// osip's library start (parser tables, trace output off); safe to call often.
void osip_start();

// Copy of text with osip's allocator (null for null).
char* odup(const char* text);
// Replaces *field by an osip copy of text.
void oset(char** field, const char* text);

// Renders an SDP with osip's printer; false for an SDP osip cannot print.
bool render_sdp(sdp_message_t* s, std::string& out);
// Parses SDP text; null when it is not a complete SDP.
sdp_message_t* parse_sdp(const char* text, size_t len);

// ASCII lower case (header names and tokens are ASCII).
inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Characters of a token (RFC 3261 25.1).
inline bool token_char(char c)
{
    static const struct Table {
        bool t[256];
        Table() : t()
        {
            for (int i = 0; i < 256; ++i) {
                char ch = static_cast<char>(i);
                t[i] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
            }
            for (const char* p = "-.!%*_+`'~"; *p; ++p)
                t[static_cast<unsigned char>(*p)] = true;
        }
    } table;
    return table.t[static_cast<unsigned char>(c)];
}

// Case-insensitive compare of a counted text with a zero-terminated one.
bool ieq(const char* a, size_t alen, const char* b);

// Text of the body as it will be sent.
const std::string& body_text(SipMsgBodyImpl* b);
SipBodyType body_type_from_content_type(const char* ct, size_t len);

} // namespace sipkit
