// SDP handles over osip's SDP records.
#include "sip_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace sipkit;

SdpMessage::SdpMessage()
{
    sdf_fn_uaHandleCreated(SDF_HANDLE_SDP);
}

SdpMessage::~SdpMessage()
{
    for (auto& p : parked)
        p.second(p.first);
    parked.clear();
    if (s)
        sdp_message_free(s);
    sdf_fn_uaHandleReleased(SDF_HANDLE_SDP);
}

namespace sipkit {

bool render_sdp(sdp_message_t* s, std::string& out)
{
    char* text = nullptr;
    if (!s || sdp_message_to_str(s, &text) != OSIP_SUCCESS || !text)
        return false;
    out = text;
    osip_free(text);
    return true;
}

sdp_message_t* parse_sdp(const char* text, size_t len)
{
    osip_start();
    if (!text || len == 0 || std::memchr(text, '\0', len))
        return nullptr;
    // osip's SDP parser looks past the end of a last line that has no line end: the
    // copy always ends with one, followed by spare zero bytes.
    std::string copy;
    copy.reserve(len + 8);
    copy.assign(text, len);
    if (copy.back() != '\n')
        copy += "\r\n";
    copy.append(4, '\0');
    sdp_message_t* s = nullptr;
    if (sdp_message_init(&s) != OSIP_SUCCESS)
        return nullptr;
    if (sdp_message_parse(s, copy.c_str()) != OSIP_SUCCESS) {
        sdp_message_free(s);
        return nullptr;
    }
    // Lines osip leaves optional that a session description must have.
    bool complete = s->v_version && s->o_username && s->o_sess_id && s->o_sess_version &&
                    s->o_nettype && s->o_addrtype && s->o_addr && s->s_name &&
                    osip_list_size(&s->t_descrs) > 0;
    int n = osip_list_size(&s->m_medias);
    for (int i = 0; complete && i < n; ++i) {
        sdp_media_t* m = static_cast<sdp_media_t*>(osip_list_get(&s->m_medias, i));
        complete = m->m_media && m->m_port && m->m_proto;
    }
    if (!complete) {
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

} // namespace sipkit

namespace {

// ---- copies of SDP parts ---------------------------------------------------------

sdp_connection_t* clone_conn(const sdp_connection_t* c)
{
    sdp_connection_t* d = nullptr;
    if (sdp_connection_init(&d) != OSIP_SUCCESS)
        return nullptr;
    d->c_nettype = odup(c->c_nettype);
    d->c_addrtype = odup(c->c_addrtype);
    d->c_addr = odup(c->c_addr);
    d->c_addr_multicast_ttl = odup(c->c_addr_multicast_ttl);
    d->c_addr_multicast_int = odup(c->c_addr_multicast_int);
    return d;
}

sdp_attribute_t* clone_attr(const sdp_attribute_t* a)
{
    sdp_attribute_t* d = nullptr;
    if (sdp_attribute_init(&d) != OSIP_SUCCESS)
        return nullptr;
    d->a_att_field = odup(a->a_att_field);
    d->a_att_value = odup(a->a_att_value);
    return d;
}

sdp_media_t* clone_media(const sdp_media_t* m)
{
    sdp_media_t* d = nullptr;
    if (sdp_media_init(&d) != OSIP_SUCCESS)
        return nullptr;
    d->m_media = odup(m->m_media);
    d->m_port = odup(m->m_port);
    d->m_number_of_port = odup(m->m_number_of_port);
    d->m_proto = odup(m->m_proto);
    d->i_info = odup(m->i_info);
    for (int i = 0; i < osip_list_size(&m->m_payloads); ++i)
        osip_list_add(&d->m_payloads, odup(static_cast<char*>(osip_list_get(&m->m_payloads, i))), -1);
    for (int i = 0; i < osip_list_size(&m->c_connections); ++i)
        osip_list_add(&d->c_connections,
                      clone_conn(static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, i))), -1);
    for (int i = 0; i < osip_list_size(&m->b_bandwidths); ++i) {
        const sdp_bandwidth_t* b = static_cast<sdp_bandwidth_t*>(osip_list_get(&m->b_bandwidths, i));
        sdp_bandwidth_t* c = nullptr;
        sdp_bandwidth_init(&c);
        c->b_bwtype = odup(b->b_bwtype);
        c->b_bandwidth = odup(b->b_bandwidth);
        osip_list_add(&d->b_bandwidths, c, -1);
    }
    for (int i = 0; i < osip_list_size(&m->a_attributes); ++i)
        osip_list_add(&d->a_attributes,
                      clone_attr(static_cast<sdp_attribute_t*>(osip_list_get(&m->a_attributes, i))), -1);
    if (m->k_key) {
        sdp_key_init(&d->k_key);
        d->k_key->k_keytype = odup(m->k_key->k_keytype);
        d->k_key->k_keydata = odup(m->k_key->k_keydata);
    }
    return d;
}

// A changed SDP is printed again before its body is sent; nothing to mark here, the
// body prints its SDP each time.

template <class H> void put(H* h)
{
    release(h);
}

bool index_ok(const osip_list_t* l, uint32_t index)
{
    return index < static_cast<uint32_t>(osip_list_size(l));
}

// Inserts obj (owned by the view v when it stands alone) into list at index.
template <class V, class T>
bool insert_part(V* v, T* obj, sipkit::Root* target, osip_list_t* list, uint32_t index,
                 T* (*clone)(const T*), SipError* err)
{
    int n = osip_list_size(list);
    if (index > static_cast<uint32_t>(n))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    T* item = obj;
    if (v->owns_alone(obj)) {
        v->adopt_into(target);
    } else {
        item = clone(obj);
        if (!item)
            return fail(err, SDF_ERR_NO_MEMORY);
    }
    osip_list_add(list, item, static_cast<int>(index) == n ? -1 : static_cast<int>(index));
    return ok(err);
}

template <class T>
bool delete_part(sipkit::Root* root, osip_list_t* list, uint32_t index, void (*fn)(T*), SipError* err)
{
    if (!index_ok(list, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    void* p = osip_list_get(list, static_cast<int>(index));
    osip_list_remove(list, static_cast<int>(index));
    root->retire(p, reinterpret_cast<FreeFn>(fn));
    return ok(err);
}

bool get_text(const char* field, const char** out, SipError* err)
{
    if (!out)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!field)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *out = field;
    return ok(err);
}

bool set_text(char** field, const char* text, SipError* err)
{
    if (!text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    // A text with a line break or a blank would break the line it is printed in.
    if (std::strpbrk(text, "\r\n"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(field, text);
    return ok(err);
}

bool set_word(char** field, const char* text, SipError* err)
{
    if (text && (std::strpbrk(text, " \t") || !*text))
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_text(field, text, err);
}

} // namespace

// ---------------------------------------------------------------------------------
// Session description
// ---------------------------------------------------------------------------------

bool sip_initSdpMessage(SdpMessage** sdp, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    SdpMessage* s = new SdpMessage;
    if (sdp_message_init(&s->s) != OSIP_SUCCESS) {
        unref(s);
        return fail(err, SDF_ERR_NO_MEMORY);
    }
    *sdp = s;
    return ok(err);
}

void sip_freeSdpMessage(SdpMessage* sdp)
{
    unref(sdp);
}

void sip_addRefSdpMessage(SdpMessage* sdp)
{
    if (sdp)
        ref(sdp);
}

bool sip_cloneSdpMessage(SdpMessage** dst, SdpMessage* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdpMessage* s = new SdpMessage;
    if (sdp_message_clone(src->s, &s->s) != OSIP_SUCCESS || !s->s) {
        // osip's copy prints and parses; an incomplete SDP is copied part by part.
        s->s = nullptr;
        sdp_message_init(&s->s);
        sdp_message_t* d = s->s;
        const sdp_message_t* o = src->s;
        d->v_version = odup(o->v_version);
        d->o_username = odup(o->o_username);
        d->o_sess_id = odup(o->o_sess_id);
        d->o_sess_version = odup(o->o_sess_version);
        d->o_nettype = odup(o->o_nettype);
        d->o_addrtype = odup(o->o_addrtype);
        d->o_addr = odup(o->o_addr);
        d->s_name = odup(o->s_name);
        if (o->c_connection)
            d->c_connection = clone_conn(o->c_connection);
        for (int i = 0; i < osip_list_size(&o->t_descrs); ++i) {
            const sdp_time_descr_t* t = static_cast<sdp_time_descr_t*>(osip_list_get(&o->t_descrs, i));
            sdp_time_descr_t* c = nullptr;
            sdp_time_descr_init(&c);
            c->t_start_time = odup(t->t_start_time);
            c->t_stop_time = odup(t->t_stop_time);
            osip_list_add(&d->t_descrs, c, -1);
        }
        for (int i = 0; i < osip_list_size(&o->a_attributes); ++i)
            osip_list_add(&d->a_attributes,
                          clone_attr(static_cast<sdp_attribute_t*>(osip_list_get(&o->a_attributes, i))), -1);
        for (int i = 0; i < osip_list_size(&o->m_medias); ++i)
            osip_list_add(&d->m_medias, clone_media(static_cast<sdp_media_t*>(osip_list_get(&o->m_medias, i))), -1);
    }
    *dst = s;
    return ok(err);
}

bool sdp_decodeMessage(const char* text, size_t len, SdpMessage** sdp, SipError* err)
{
    if (!text || !sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sdp_message_t* parsed = parse_sdp(text, len);
    if (!parsed)
        return fail(err, SDF_ERR_PARSE);
    SdpMessage* s = new SdpMessage;
    s->s = parsed;
    *sdp = s;
    return ok(err);
}

bool sdp_encodeMessage(SdpMessage* sdp, char** text, size_t* len, SipError* err)
{
    if (!sdp || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    std::string s;
    if (!render_sdp(sdp->s, s))
        return fail(err, SDF_ERR_ENCODE);
    *text = strdup(s.c_str());
    if (!*text)
        return fail(err, SDF_ERR_NO_MEMORY);
    if (len)
        *len = s.size();
    return ok(err);
}

bool sdp_getVersion(SdpMessage* sdp, const char** version, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(sdp->s->v_version, version, err);
}

bool sdp_setVersion(SdpMessage* sdp, const char* version, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_word(&sdp->s->v_version, version, err);
}

bool sdp_getSessionName(SdpMessage* sdp, const char** name, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(sdp->s->s_name, name, err);
}

bool sdp_setSessionName(SdpMessage* sdp, const char* name, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_text(&sdp->s->s_name, name, err);
}

// ---------------------------------------------------------------------------------
// Origin
// ---------------------------------------------------------------------------------

bool sip_initSdpOrigin(SdpOrigin** origin, SipError* err)
{
    if (!origin)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    sdp_message_t* holder = nullptr;
    if (sdp_message_init(&holder) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(holder, reinterpret_cast<FreeFn>(sdp_message_free));
    *origin = new SdpOrigin(r, holder);
    unref(r);
    return ok(err);
}

void sip_freeSdpOrigin(SdpOrigin* origin)
{
    put(origin);
}

bool sdp_getOrigin(SdpMessage* sdp, SdpOrigin** origin, SipError* err)
{
    if (!sdp || !origin)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!sdp->s->o_username)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *origin = new SdpOrigin(sdp, sdp->s);
    return ok(err);
}

bool sdp_setOrigin(SdpMessage* sdp, SdpOrigin* origin, SipError* err)
{
    if (!sdp || !origin)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (origin->s == sdp->s)
        return ok(err);
    const sdp_message_t* o = origin->s;
    sdp_message_t* d = sdp->s;
    oset(&d->o_username, o->o_username);
    oset(&d->o_sess_id, o->o_sess_id);
    oset(&d->o_sess_version, o->o_sess_version);
    oset(&d->o_nettype, o->o_nettype);
    oset(&d->o_addrtype, o->o_addrtype);
    oset(&d->o_addr, o->o_addr);
    return ok(err);
}

bool sdp_getOriginAsString(SdpMessage* sdp, char** text, SipError* err)
{
    if (!sdp || !text)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const sdp_message_t* s = sdp->s;
    if (!s->o_username || !s->o_sess_id || !s->o_sess_version || !s->o_nettype || !s->o_addrtype ||
        !s->o_addr)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    std::string line = std::string("o=") + s->o_username + ' ' + s->o_sess_id + ' ' +
                       s->o_sess_version + ' ' + s->o_nettype + ' ' + s->o_addrtype + ' ' + s->o_addr;
    *text = strdup(line.c_str());
    if (!*text)
        return fail(err, SDF_ERR_NO_MEMORY);
    return ok(err);
}

#define ORIGIN_FIELD(Get, Set, field)                                                 \
    bool Get(SdpOrigin* origin, const char** out, SipError* err)                      \
    {                                                                                 \
        if (!origin)                                                                  \
            return fail(err, SDF_ERR_INVALID_PARAM);                                  \
        return get_text(origin->s->field, out, err);                                  \
    }                                                                                 \
    bool Set(SdpOrigin* origin, const char* text, SipError* err)                      \
    {                                                                                 \
        if (!origin)                                                                  \
            return fail(err, SDF_ERR_INVALID_PARAM);                                  \
        return set_word(&origin->s->field, text, err);                                \
    }

ORIGIN_FIELD(sdp_getUserFromOrigin, sdp_setUserInOrigin, o_username)
ORIGIN_FIELD(sdp_getSessionIdFromOrigin, sdp_setSessionIdInOrigin, o_sess_id)
ORIGIN_FIELD(sdp_getVersionFromOrigin, sdp_setVersionInOrigin, o_sess_version)
ORIGIN_FIELD(sdp_getNetTypeFromOrigin, sdp_setNetTypeInOrigin, o_nettype)
ORIGIN_FIELD(sdp_getAddrTypeFromOrigin, sdp_setAddrTypeInOrigin, o_addrtype)
ORIGIN_FIELD(sdp_getAddrFromOrigin, sdp_setAddrInOrigin, o_addr)

// ---------------------------------------------------------------------------------
// Time descriptions
// ---------------------------------------------------------------------------------

bool sdp_getTimeCount(SdpMessage* sdp, uint32_t* count, SipError* err)
{
    if (!sdp || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&sdp->s->t_descrs));
    return ok(err);
}

bool sdp_getTimeAtIndex(SdpMessage* sdp, SdpTime** time, uint32_t index, SipError* err)
{
    if (!sdp || !time)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!index_ok(&sdp->s->t_descrs, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *time = new SdpTime(sdp, static_cast<sdp_time_descr_t*>(osip_list_get(&sdp->s->t_descrs, index)));
    return ok(err);
}

bool sdp_addTime(SdpMessage* sdp, const char* start, const char* stop, SipError* err)
{
    if (!sdp || !start || !stop || !*start || !*stop || std::strpbrk(start, " \t\r\n") ||
        std::strpbrk(stop, " \t\r\n"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    sdp_time_descr_t* t = nullptr;
    if (sdp_time_descr_init(&t) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    t->t_start_time = odup(start);
    t->t_stop_time = odup(stop);
    osip_list_add(&sdp->s->t_descrs, t, -1);
    return ok(err);
}

void sip_freeSdpTime(SdpTime* time)
{
    put(time);
}

bool sdp_getStartFromTime(SdpTime* time, const char** start, SipError* err)
{
    if (!time)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(time->t->t_start_time, start, err);
}

bool sdp_getStopFromTime(SdpTime* time, const char** stop, SipError* err)
{
    if (!time)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(time->t->t_stop_time, stop, err);
}

// ---------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------

bool sip_initSdpConnection(SdpConnection** conn, SipError* err)
{
    if (!conn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    sdp_connection_t* c = nullptr;
    if (sdp_connection_init(&c) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(c, reinterpret_cast<FreeFn>(sdp_connection_free));
    *conn = new SdpConnection(r, c);
    unref(r);
    return ok(err);
}

void sip_freeSdpConnection(SdpConnection* conn)
{
    put(conn);
}

bool sdp_getConnection(SdpMessage* sdp, SdpConnection** conn, SipError* err)
{
    if (!sdp || !conn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!sdp->s->c_connection)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *conn = new SdpConnection(sdp, sdp->s->c_connection);
    return ok(err);
}

bool sdp_setConnection(SdpMessage* sdp, SdpConnection* conn, SipError* err)
{
    if (!sdp || !conn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (sdp->s->c_connection == conn->c)
        return ok(err);
    sdp_connection_t* c = conn->c;
    if (conn->owns_alone(c)) {
        conn->adopt_into(sdp);
    } else if (!(c = clone_conn(conn->c))) {
        return fail(err, SDF_ERR_NO_MEMORY);
    }
    sdp->retire(sdp->s->c_connection, reinterpret_cast<FreeFn>(sdp_connection_free));
    sdp->s->c_connection = c;
    return ok(err);
}

#define CONN_FIELD(Get, Set, field)                                                   \
    bool Get(SdpConnection* conn, const char** out, SipError* err)                    \
    {                                                                                 \
        if (!conn)                                                                    \
            return fail(err, SDF_ERR_INVALID_PARAM);                                  \
        return get_text(conn->c->field, out, err);                                    \
    }                                                                                 \
    bool Set(SdpConnection* conn, const char* text, SipError* err)                    \
    {                                                                                 \
        if (!conn)                                                                    \
            return fail(err, SDF_ERR_INVALID_PARAM);                                  \
        return set_word(&conn->c->field, text, err);                                  \
    }

CONN_FIELD(sdp_getNetTypeFromConnection, sdp_setNetTypeInConnection, c_nettype)
CONN_FIELD(sdp_getAddrTypeFromConnection, sdp_setAddrTypeInConnection, c_addrtype)
CONN_FIELD(sdp_getAddrFromConnection, sdp_setAddrInConnection, c_addr)

// ---------------------------------------------------------------------------------
// Session-level attributes
// ---------------------------------------------------------------------------------

bool sdp_getAttrCount(SdpMessage* sdp, uint32_t* count, SipError* err)
{
    if (!sdp || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&sdp->s->a_attributes));
    return ok(err);
}

bool sdp_getAttrAtIndex(SdpMessage* sdp, SdpAttr** attr, uint32_t index, SipError* err)
{
    if (!sdp || !attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!index_ok(&sdp->s->a_attributes, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *attr = new SdpAttr(sdp, static_cast<sdp_attribute_t*>(osip_list_get(&sdp->s->a_attributes, index)));
    return ok(err);
}

bool sdp_insertAttrAtIndex(SdpMessage* sdp, SdpAttr* attr, uint32_t index, SipError* err)
{
    if (!sdp || !attr || !attr->a->a_att_field)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return insert_part(attr, attr->a, sdp, &sdp->s->a_attributes, index, clone_attr, err);
}

bool sdp_deleteAttrAtIndex(SdpMessage* sdp, uint32_t index, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return delete_part(sdp, &sdp->s->a_attributes, index, sdp_attribute_free, err);
}

// ---------------------------------------------------------------------------------
// Media lines
// ---------------------------------------------------------------------------------

bool sdp_getMediaCount(SdpMessage* sdp, uint32_t* count, SipError* err)
{
    if (!sdp || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&sdp->s->m_medias));
    return ok(err);
}

bool sdp_getMediaAtIndex(SdpMessage* sdp, SdpMedia** media, uint32_t index, SipError* err)
{
    if (!sdp || !media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!index_ok(&sdp->s->m_medias, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *media = new SdpMedia(sdp, static_cast<sdp_media_t*>(osip_list_get(&sdp->s->m_medias, index)));
    return ok(err);
}

bool sdp_insertMediaAtIndex(SdpMessage* sdp, SdpMedia* media, uint32_t index, SipError* err)
{
    if (!sdp || !media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return insert_part(media, media->md, sdp, &sdp->s->m_medias, index, clone_media, err);
}

bool sdp_deleteMediaAtIndex(SdpMessage* sdp, uint32_t index, SipError* err)
{
    if (!sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return delete_part(sdp, &sdp->s->m_medias, index, sdp_media_free, err);
}

bool sip_initSdpMedia(SdpMedia** media, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    sdp_media_t* m = nullptr;
    if (sdp_media_init(&m) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(m, reinterpret_cast<FreeFn>(sdp_media_free));
    *media = new SdpMedia(r, m);
    unref(r);
    return ok(err);
}

void sip_freeSdpMedia(SdpMedia* media)
{
    put(media);
}

void sip_freeSdpMediaElement(void* media)
{
    put(static_cast<SdpMedia*>(media));
}

bool sip_cloneSdpMedia(SdpMedia** dst, SdpMedia* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    sdp_media_t* m = clone_media(src->md);
    if (!m)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(m, reinterpret_cast<FreeFn>(sdp_media_free));
    *dst = new SdpMedia(r, m);
    unref(r);
    return ok(err);
}

bool sdp_getMvalueFromMedia(SdpMedia* media, const char** type, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(media->md->m_media, type, err);
}

bool sdp_setMvalueInMedia(SdpMedia* media, const char* type, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_word(&media->md->m_media, type, err);
}

bool sdp_getPortFromMedia(SdpMedia* media, uint16_t* port, SipError* err)
{
    if (!media || !port)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* p = media->md->m_port;
    if (!p || !*p)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end == p || *end != '\0' || n > 65535)
        return fail(err, SDF_ERR_PARSE);
    *port = static_cast<uint16_t>(n);
    return ok(err);
}

bool sdp_setPortInMedia(SdpMedia* media, uint16_t port, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&media->md->m_port, std::to_string(port).c_str());
    return ok(err);
}

bool sdp_getNumPortsFromMedia(SdpMedia* media, uint32_t* count, SipError* err)
{
    if (!media || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const char* n = media->md->m_number_of_port;
    *count = n && *n ? static_cast<uint32_t>(std::strtoul(n, nullptr, 10)) : 1;
    return ok(err);
}

bool sdp_getProtoFromMedia(SdpMedia* media, const char** proto, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(media->md->m_proto, proto, err);
}

bool sdp_setProtoInMedia(SdpMedia* media, const char* proto, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return set_word(&media->md->m_proto, proto, err);
}

bool sdp_getFormatFromMedia(SdpMedia* media, const char** formats, SipError* err)
{
    if (!media || !formats)
        return fail(err, SDF_ERR_INVALID_PARAM);
    media->cache.clear();
    int n = osip_list_size(&media->md->m_payloads);
    for (int i = 0; i < n; ++i) {
        if (i)
            media->cache += ' ';
        media->cache += static_cast<char*>(osip_list_get(&media->md->m_payloads, i));
    }
    *formats = media->cache.c_str();
    return ok(err);
}

bool sdp_setFormatInMedia(SdpMedia* media, const char* formats, SipError* err)
{
    if (!media || !formats || std::strpbrk(formats, "\r\n"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_list_t* l = &media->md->m_payloads;
    while (osip_list_size(l) > 0) {
        void* p = osip_list_get(l, 0);
        osip_list_remove(l, 0);
        osip_free(p);
    }
    const char* p = formats;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* s = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        if (p > s)
            osip_list_add(l, odup(std::string(s, p - s).c_str()), -1);
    }
    return ok(err);
}

bool sdp_getConnectionCountFromMedia(SdpMedia* media, uint32_t* count, SipError* err)
{
    if (!media || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&media->md->c_connections));
    return ok(err);
}

bool sdp_getConnectionAtIndexFromMedia(SdpMedia* media, SdpConnection** conn, uint32_t index,
                                       SipError* err)
{
    if (!media || !conn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!index_ok(&media->md->c_connections, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *conn = new SdpConnection(media->root,
                              static_cast<sdp_connection_t*>(osip_list_get(&media->md->c_connections, index)));
    return ok(err);
}

bool sdp_insertConnectionAtIndexInMedia(SdpMedia* media, SdpConnection* conn, uint32_t index,
                                        SipError* err)
{
    if (!media || !conn)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return insert_part(conn, conn->c, media->root, &media->md->c_connections, index, clone_conn, err);
}

bool sdp_deleteConnectionAtIndexInMedia(SdpMedia* media, uint32_t index, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return delete_part(media->root, &media->md->c_connections, index, sdp_connection_free, err);
}

bool sdp_getAttrCountFromMedia(SdpMedia* media, uint32_t* count, SipError* err)
{
    if (!media || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = static_cast<uint32_t>(osip_list_size(&media->md->a_attributes));
    return ok(err);
}

bool sdp_getAttrAtIndexFromMedia(SdpMedia* media, SdpAttr** attr, uint32_t index, SipError* err)
{
    if (!media || !attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!index_ok(&media->md->a_attributes, index))
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *attr = new SdpAttr(media->root, static_cast<sdp_attribute_t*>(osip_list_get(&media->md->a_attributes, index)));
    return ok(err);
}

bool sdp_insertAttrAtIndexInMedia(SdpMedia* media, SdpAttr* attr, uint32_t index, SipError* err)
{
    if (!media || !attr || !attr->a->a_att_field)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return insert_part(attr, attr->a, media->root, &media->md->a_attributes, index, clone_attr, err);
}

bool sdp_deleteAttrAtIndexInMedia(SdpMedia* media, uint32_t index, SipError* err)
{
    if (!media)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return delete_part(media->root, &media->md->a_attributes, index, sdp_attribute_free, err);
}

// ---------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------

bool sip_initSdpAttr(SdpAttr** attr, SipError* err)
{
    if (!attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    osip_start();
    sdp_attribute_t* a = nullptr;
    if (sdp_attribute_init(&a) != OSIP_SUCCESS)
        return fail(err, SDF_ERR_NO_MEMORY);
    Root* r = make_part_root(a, reinterpret_cast<FreeFn>(sdp_attribute_free));
    *attr = new SdpAttr(r, a);
    unref(r);
    return ok(err);
}

void sip_freeSdpAttr(SdpAttr* attr)
{
    put(attr);
}

bool sdp_getNameFromAttr(SdpAttr* attr, const char** name, SipError* err)
{
    if (!attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(attr->a->a_att_field, name, err);
}

bool sdp_setNameInAttr(SdpAttr* attr, const char* name, SipError* err)
{
    if (!attr || !name || !*name || std::strpbrk(name, ": \t\r\n"))
        return fail(err, SDF_ERR_INVALID_PARAM);
    oset(&attr->a->a_att_field, name);
    return ok(err);
}

bool sdp_getValueFromAttr(SdpAttr* attr, const char** value, SipError* err)
{
    if (!attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return get_text(attr->a->a_att_value, value, err);
}

bool sdp_setValueInAttr(SdpAttr* attr, const char* value, SipError* err)
{
    if (!attr)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!value) {
        oset(&attr->a->a_att_value, nullptr);
        return ok(err);
    }
    return set_text(&attr->a->a_att_value, value, err);
}
