// Our embedded web server, over libmicrohttpd driven from the caller's own loop.
//
// The server has no threads of its own: the thread that opens it runs its loop
// step (ready test, select with a time-out, processing, scheduled callbacks), and
// every URL handler and upload block runs on that thread, one request at a time.
// The site registers URL handlers by prefix; they are tried in the order: the one
// placed first, then the prefixed ones in falling text order of their prefixes,
// then the one placed last; the first that returns 1 ends the search.
//
// What a handler writes is collected per request. When the request ends, a text
// that begins with a status line ("HTTP/1.x <code> <reason>") is taken as the
// answer's own head (status and header fields) followed by the body; any other
// text is the body of a "200" answer with "Content-Type: text/html". The length
// is always set by the server.
//
// The body of a request whose URL contains the registered upload text goes to
// the upload callback in blocks of at most 2048 bytes while it is read; other
// bodies are collected (at most the body limit, else 413) and their urlencoded
// form fields join the URL's query variables.
//
// The server state belongs to the thread that runs it (one server per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qdweb {

// A request in progress; handlers use it only through the functions below.
struct Request;

// A URL handler: the request, the prefix it was registered with, its directory
// and argument, the URL (path and query as sent), the decoded path and the query
// text. Returns 1 when it answered the request.
using UrlHandler = int (*)(Request* request, const char* prefix, const char* directory, int argument,
                           const char* url, const char* path, const char* query);
// One block of an upload body (at most 2048 bytes).
using UploadCallback = void (*)(Request* request, const char* data, int length);
using ErrorHook = void (*)(int type, const char* text);
using TraceHook = void (*)(int level, const char* text);

enum HandlerPlace { HANDLER_BY_PREFIX = 0, HANDLER_FIRST = 1, HANDLER_LAST = 2 };

struct Limits {
    unsigned connections = 16;       // open connections in all
    unsigned per_address = 8;        // open connections from one address (a browser opens up to 6)
    unsigned idle_timeout_s = 30;    // a connection idle this long is closed
    size_t body_limit = 64 * 1024;   // a non-upload body above this: 413
    // An upload whose length is above this: 413 (a firmware package of 16 MiB and
    // the form around it); one with a body but no length (chunked): 411.
    size_t upload_limit = 16 * 1024 * 1024 + 64 * 1024;
};

enum { kUploadBlock = 2048, kWriteMax = 999 };

// The socket layer and the server (the calling thread's).
int SocketLayerOpen();
void SocketLayerClose();
// The limits of servers opened from now on (process-wide).
void SetLimits(const Limits& limits);

void SetDocumentDir(const char* directory);
const char* GetDocumentDir();
void SetIpAddressText(const char* address);
const char* GetIpAddressText();
void SetHostName(const char* name);
const char* GetHostName();
// The server's own password check; empty keeps it off.
void SetPassword(const char* password);

// Listens on the IPv4 address (network order, 0: any) at port, port + 1, ...
// port + retries; 0 on success, -1 (after the error "Couldn't open a socket on
// ports %d - %d") when none is free. Port 0 takes a free port.
int OpenServer(uint32_t address, int port, int retries);
// The port listened on, 0 while none.
uint16_t ListeningPort();
// Why the last OpenServer could not listen on the port it was given first (an
// errno value, EADDRINUSE when another socket holds it); 0 when it could.
int FirstPortError();
// Closes every open request and the listening socket.
void CloseServer();

// The loop step: true when work is waiting; waits up to timeout_ms for socket
// activity (>0 when some came); handles what is ready; runs time-outs.
bool SocketReady();
int SocketSelect(int timeout_ms);
void ProcessReady();
void RunScheduled();

int AddUrlHandler(const char* prefix, const char* directory, int argument, UrlHandler handler, int place);
// The server's own handlers: the security handler lets every request through
// (returns 0); the file handler serves regular files below the document
// directory and answers everything else with 404.
int SecurityHandler(Request*, const char*, const char*, int, const char*, const char*, const char*);
int DefaultFileHandler(Request* request, const char*, const char*, int, const char*, const char* path, const char*);

int SetUploadHandler(const char* url_text, UploadCallback callback);
int ClearUploadHandler();

void SetErrorHook(ErrorHook hook);
void SetTraceHook(TraceHook hook);
// Reports through the hooks (formatted; a line of at most 1023 characters).
void ServerError(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ServerTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Answers 302 with the target made absolute: "http://" + the Host header (the
// host name without one) + "/" + target (a target with a scheme stays).
void Redirect(Request* request, const char* target);
// Ends the request with the status code.
void Done(Request* request, int code);
// Runs the work on the server's thread once the request has ended: after its
// answer went out in full, or when its connection was lost or timed out; never
// when the server closes first. Works run in the order they were given.
void AfterAnswer(Request* request, std::function<void()> work);
// Formatted write of at most 999 characters; returns the number written.
int Write(Request* request, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the bytes as they are.
void WriteRaw(Request* request, const char* data, size_t length);
// A request variable (posted form fields win over the URL's query), or the default.
const char* GetVar(Request* request, const char* name, const char* default_value);

const char* RequestMethod(Request* request);
const char* RequestPath(Request* request);
const char* RequestUrl(Request* request);
// The URL's query (after "?"), as sent.
const char* RequestQuery(Request* request);
// The posted body, when collected (not for uploads).
const std::string& RequestBody(Request* request);
// A header field, or null.
const char* RequestHeader(Request* request, const char* name);
// The connection's socket descriptor and peer address (network order).
int RequestSocket(Request* request);
uint32_t RequestPeer(Request* request);
// Whether the request is an upload.
bool RequestIsUpload(Request* request);
// Bytes of an upload's body handed on before the block in hand (0: its first block).
uint64_t RequestUploadOffset(Request* request);

// The document-relative file of a decoded path, or false when the path could
// leave the document directory (a ".." segment, NUL, a backslash) or is empty.
bool NormaliseWebPath(const std::string& path, std::string* relative);

// Decodes "%XX" and "+" of a urlencoded text; a malformed escape stays as it is.
std::string url_decode(const std::string& text);

} // namespace qdweb
