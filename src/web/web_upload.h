// The upload stream: the bodies posted to "/qd7upload" reach the site block by
// block while they are read, and the multipart parser picks the data of one named
// file field out of them for the page that armed it (firmware, settings restore).
//
// Only blocks of a request inside the login session (the session's address, its
// cookie and the form token "csrf" in the URL's query) reach the parser; others
// are dropped with a trace line.
#pragma once

#include "web_server.h"

#include <cstddef>

// The multipart/form-data parser of one upload at a time. Init arms it for a field
// and a data callback; Process takes the body's blocks in order; the callback gets
// the field's data in pieces (never a byte of a delimiter) and answers true to go
// on; Fini disarms it.
class Mparser {
public:
    enum State { ST_START = 0, ST_HEADER = 1, ST_DATA = 2, ST_SKIP = 3, ST_ERROR = 4 };
    typedef bool (*Callback)(const char* data, int length);

    // Blocks longer than this are taken in pieces of it.
    static constexpr int kBlockSize = 2048;
    // The longest boundary (RFC 2046): the delimiter line is "--" and at most 70 characters.
    static constexpr int kMaxBoundary = 70;

    Mparser() = default;
    ~Mparser() = default;
    Mparser(const Mparser&) = delete;
    Mparser& operator=(const Mparser&) = delete;

    // Arms the parser for a new upload; returns 1.
    int Init(const char* fieldName, Callback callback);
    // Disarms it; the state stays as it was.
    void Fini();
    // Feeds one block; returns the state after it.
    int Process(const char* data, int length);

    bool initialized() const { return initialized_; }
    State state() const { return state_; }
    // Bytes handed to the callback for the current wanted part.
    int totalBytes() const { return totalBytes_; }

private:
    int processBlock(const char* data, int length);
    // Bytes at the end of the held data that may begin a delimiter.
    size_t holdBack(size_t from) const;
    void dump(const char* data, int length);

    static constexpr size_t kBufferSize = 2 * kBlockSize + kMaxBoundary + 8;

    bool initialized_ = false;
    State state_ = ST_START;
    int blockCount_ = 0;
    char* buffer_ = nullptr; // kBufferSize bytes while an upload runs
    size_t length_ = 0;      // bytes held, from the buffer's start
    size_t carried_ = 0;     // of them, those from earlier blocks
    size_t cursor_ = 0;      // first byte not consumed
    size_t skip_ = 0;        // bytes of the next block already consumed
    char boundary_[kMaxBoundary + 3] = {};
    size_t boundaryLength_ = 0;
    char header_[256] = {};
    char fieldPattern_[256] = {};
    int totalBytes_ = 0;
    Callback callback_ = nullptr;
};

// The one parser of the process.
extern Mparser uploadParser;

// Whether the request's upload may reach the parser: inside the login session and
// carrying the session's form token in its URL.
bool uploadAllowed(qdweb::Request* request);
