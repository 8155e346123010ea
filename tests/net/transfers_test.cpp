// TFTP and HTTP downloads against servers of the test on 127.0.0.1.
// test-labels: unit
#include "esl/esl_exception.h"
#include "net/http_client.h"
#include "net/tftp_client.h"

#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using TransfersTest = qdtest::TracedSimRootTest;

int bound_socket(int type, uint16_t* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Serves one read request: the file's bytes in 512-byte blocks from a transfer
// port of its own, or an error packet. Drops the first copy of block 2 once, so
// the client's retransmission is exercised.
class TftpServer {
public:
    TftpServer(std::string content, int error_code = -1) : content_(std::move(content)), error_(error_code) {
        fd_ = bound_socket(SOCK_DGRAM, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TftpServer() {
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string request;

private:
    bool wait(int fd, int ms) {
        struct pollfd pfd = {fd, POLLIN, 0};
        return ::poll(&pfd, 1, ms) > 0;
    }
    void run() {
        if (!wait(fd_, 3000))
            return;
        char buf[600];
        struct sockaddr_in client = {};
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        request.assign(buf, size_t(n > 0 ? n : 0));
        uint16_t tid_port;
        const int tid = bound_socket(SOCK_DGRAM, &tid_port);
        if (error_ >= 0) {
            const char packet[] = {0, 5, 0, char(error_), 'n', 'o', 0};
            ::sendto(tid, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client), len);
            ::close(tid);
            return;
        }
        bool dropped = false;
        for (size_t block = 1;; ++block) {
            const size_t offset = (block - 1) * 512;
            const size_t size = offset < content_.size() ? std::min<size_t>(512, content_.size() - offset) : 0;
            std::string packet = {0, 3, char(block >> 8), char(block & 0xFF)};
            packet += content_.substr(std::min(offset, content_.size()), size);
            bool acked = false;
            for (int attempt = 0; attempt < 5 && !acked; ++attempt) {
                if (block == 2 && !dropped) {
                    dropped = true; // lost on the way: the client asks again by repeating its ACK
                } else {
                    ::sendto(tid, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&client), len);
                }
                while (wait(tid, 1500)) {
                    char ack[16];
                    const ssize_t m = ::recv(tid, ack, sizeof ack, 0);
                    if (m != 4 || ack[1] != 4)
                        continue;
                    acked = size_t((uint8_t(ack[2]) << 8) | uint8_t(ack[3])) == block;
                    break; // the ACK of the block before asks for this one again

                }
            }
            if (!acked || size < 512)
                break;
        }
        ::close(tid);
    }
    std::string content_;
    int error_;
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

TEST_F(TransfersTest, TftpReadsWholeFilesOfEverySizeIntoAGrowingBuffer) {
    for (size_t size : {size_t(0), size_t(100), size_t(1024), size_t(9000)}) {
        SCOPED_TRACE(size);
        std::string content;
        for (size_t i = 0; i < size; ++i)
            content += char('a' + i % 26);
        TftpServer server(content);
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0, server.port());
        char* buffer = nullptr;
        const int n = client.get("phone.cfg", &buffer, true);
        ASSERT_EQ(int(size), n);
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(content, std::string(buffer, size_t(n)));
        EXPECT_EQ(0, client.error());
        std::free(buffer);
        EXPECT_EQ(std::string("\0\1phone.cfg\0octet\0", 18), server.request);
    }
}

TEST_F(TransfersTest, TftpReportsTheServersErrorAndRefusesUnknownServers) {
    TftpServer server("", 1);
    TFTPClient client("127.0.0.1", "", "", 0, server.port());
    char* buffer = nullptr;
    EXPECT_GT(0, client.get("missing.cfg", &buffer, true));
    EXPECT_EQ(1, client.error());
    EXPECT_STREQ("File not found", client.error_string());
    std::free(buffer); // the caller's also after a failure
    EXPECT_STREQ("Undefined error", TFTPClient::error_text(0));
    EXPECT_STREQ("Access violation", TFTPClient::error_text(2));

    try {
        TFTPClient wrong("", nullptr, nullptr, 0); // no name: nothing to resolve
        FAIL() << "constructed";
    } catch (const ESL_Exception& e) {
        EXPECT_STREQ("Can not construct tftp client. Wrong remote ip address.", e.message());
    }
}

// Answers one HTTP request with a canned reply and remembers the request.
class HttpServer {
public:
    explicit HttpServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = bound_socket(SOCK_STREAM, &port_);
        ::listen(fd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~HttpServer() {
        thread_.join();
        ::close(fd_);
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string request;

private:
    void run() {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 3000) <= 0)
            return;
        const int c = ::accept(fd_, nullptr, nullptr);
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            struct pollfd cp = {c, POLLIN, 0};
            if (::poll(&cp, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    std::string reply_;
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

int wait_result(HTTP_client& job, char** data, long* length) {
    int result = 1;
    for (int i = 0; i < 500 && result == 1; ++i) {
        void* body = nullptr;
        result = job.getData(&body, length);
        *data = static_cast<char*>(body);
        if (result == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
}

TEST_F(TransfersTest, HttpJobHandsOverTheBodyOnceWithinItsLimit) {
    struct Case {
        const char* reply;
        long limit;
        int result;
        const char* body;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 0, "hello"},
        {"HTTP/1.1 200 OK\r\n\r\nno length given", 100, 0, "no length given"},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", 100, 2, nullptr},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 9, 2, nullptr},
        // Only the status line is read: the body is what came before the end.
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n01234", 100, 0, "01234"},
        {"garbage\r\n\r\n", 100, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        HttpServer server(c.reply);
        HTTP_client job(server.url("/tones/ring.wav").c_str(), c.limit);
        char* data = nullptr;
        long length = 0;
        ASSERT_EQ(c.result, wait_result(job, &data, &length));
        EXPECT_EQ(0u, server.request.find("GET /tones/ring.wav HTTP/1.0\r\nHost: 127.0.0.1\r\n"));
        if (c.body) {
            ASSERT_NE(nullptr, data);
            EXPECT_EQ(std::string(c.body), std::string(data, size_t(length)));
            std::free(data);
            void* again = nullptr;
            EXPECT_EQ(0, job.getData(&again, &length)); // handed over once
            EXPECT_EQ(nullptr, again);
        }
    }
}

TEST_F(TransfersTest, HttpAddressesAreCheckedBeforeAnythingIsSent) {
    const char* bad[] = {"ftp://host/x", "http://", "http://host:0/", "http://host:99999/", "http://host:8o/",
                         "http://host/a\r\nX: y"};
    for (const char* url : bad) {
        HTTP_client job(url, 100);
        char* data = nullptr;
        long length = 0;
        EXPECT_EQ(2, wait_result(job, &data, &length)) << url;
        EXPECT_EQ(HTTP_client::ERR_REQUEST, job.getError()) << url;
    }
}

TEST_F(TransfersTest, CancelledHttpJobFails) {
    // A server that never answers: the listening socket accepts into its backlog.
    uint16_t port;
    const int fd = bound_socket(SOCK_STREAM, &port);
    ::listen(fd, 4);
    HTTP_client job(("http://127.0.0.1:" + std::to_string(port) + "/x").c_str(), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(job.cancel());
    char* data = nullptr;
    long length = 0;
    EXPECT_EQ(2, wait_result(job, &data, &length));
    EXPECT_EQ(0, job.getError());
    ::close(fd);
}

} // namespace
