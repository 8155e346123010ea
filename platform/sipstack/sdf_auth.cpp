// Challenge and credential records and the digest computation (MD5 through mhash).
#include "sdf_form.h"

#include "sdf_internal.h"

#include <mhash.h>

#include <cstring>
#include <new>
#include <string>

using sdf_detail::fail;
using sdf_detail::ok;
using sdf_detail::replace_text;

bool sdf_ivk_uaInitAuthParams(SdfAuthParams** params, SipError* err)
{
    if (!params)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *params = new (std::nothrow) SdfAuthParams{};
    if (!*params)
        return fail(err, SDF_ERR_NO_MEMORY);
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
    return ok(err);
}

void sdf_ivk_uaFreeAuthParams(SdfAuthParams* p)
{
    if (!p)
        return;
    for (char* t : {p->scheme, p->realm, p->nonce, p->opaque, p->algorithm, p->qop})
        sdf_fn_uaFree(t);
    delete p;
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
}

void sdf_ivk_uaFreeAuthParamsElement(void* params)
{
    sdf_ivk_uaFreeAuthParams(static_cast<SdfAuthParams*>(params));
}

bool sdf_ivk_uaInitUacAuthInfo(SdfUacAuthInfo** info, SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *info = new (std::nothrow) SdfUacAuthInfo{};
    if (!*info)
        return fail(err, SDF_ERR_NO_MEMORY);
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
    return ok(err);
}

namespace {

void wipe_free(char* secret)
{
    if (!secret)
        return;
    explicit_bzero(secret, strlen(secret));
    sdf_fn_uaFree(secret);
}

std::string md5_hex(const std::string& data)
{
    MHASH td = mhash_init(MHASH_MD5);
    if (td == MHASH_FAILED)
        return std::string();
    mhash(td, data.data(), static_cast<mutils_word32>(data.size()));
    unsigned char out[16];
    mhash_deinit(td, out);
    static const char digits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[out[i] >> 4];
        hex[2 * i + 1] = digits[out[i] & 15];
    }
    return hex;
}

std::string s(const char* t)
{
    return t ? std::string(t) : std::string();
}

} // namespace

bool sdf_ivk_uaSetUacAuthInfo(SdfUacAuthInfo* info, const char* userName, const char* password,
                              SipError* err)
{
    if (!info)
        return fail(err, SDF_ERR_INVALID_PARAM);
    char* pw = password ? sdf_fn_uaStrdup(password, err) : nullptr;
    if (password && !pw)
        return false;
    if (!replace_text(&info->userName, userName, err)) {
        wipe_free(pw);
        return false;
    }
    wipe_free(info->password);
    info->password = pw;
    return ok(err);
}

void sdf_ivk_uaFreeUacAuthInfo(SdfUacAuthInfo* info)
{
    if (!info)
        return;
    sdf_fn_uaFree(info->userName);
    wipe_free(info->password);
    delete info;
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
}

void sdf_ivk_uaFreeUacAuthInfoElement(void* info)
{
    sdf_ivk_uaFreeUacAuthInfo(static_cast<SdfUacAuthInfo*>(info));
}

std::string sdf_fn_uaDigestResponse(const char* algorithm, const char* user, const char* realm,
                                    const char* password, const char* nonce, const char* cnonce,
                                    const char* nc, const char* qop, const char* method,
                                    const char* uri)
{
    std::string secret = s(user) + ":" + s(realm) + ":" + s(password);
    std::string ha1 = md5_hex(secret);
    explicit_bzero(&secret[0], secret.size());
    if (algorithm && strcasecmp(algorithm, "MD5-sess") == 0)
        ha1 = md5_hex(ha1 + ":" + s(nonce) + ":" + s(cnonce));
    std::string ha2 = md5_hex(s(method) + ":" + s(uri));
    if (qop && *qop)
        return md5_hex(ha1 + ":" + s(nonce) + ":" + s(nc) + ":" + s(cnonce) + ":" + qop + ":" + ha2);
    return md5_hex(ha1 + ":" + s(nonce) + ":" + ha2);
}
