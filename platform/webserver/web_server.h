// Our embedded web server: one listening TCP socket, requests served one at a
// time, form handlers by name under "/goform/<name>". The web configuration site
// registers its forms and pages on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qdweb {

struct Request {
    std::string method; // "GET", "POST"
    std::string path;   // without the query
    std::map<std::string, std::string> form; // query and urlencoded body, decoded
    uint32_t peer = 0;  // the client's IPv4 address, host order

    // The field's value, or "" when absent.
    std::string field(const char* name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "text/html";
    std::string location; // a redirect target for status 302
    std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

// Decodes "%XX" and "+" of a urlencoded text; a malformed escape stays as it is.
std::string url_decode(const std::string& text);
// "a=1&b=x+y" into the map (the first of two equal names counts).
void parse_form(const std::string& text, std::map<std::string, std::string>& form);

class Server {
public:
    enum { MAX_REQUEST = 65536, READ_TIMEOUT_MS = 5000, POLL_MS = 100 };

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on the port (0: any free one) of the address (host order, 0: any);
    // false when the socket cannot be bound.
    bool Open(uint16_t port, uint32_t address);
    uint16_t port() const { return port_; }

    // "/goform/<name>" runs the handler; other paths answer 404.
    void AddForm(const std::string& name, Handler handler);
    void AddPage(const std::string& path, Handler handler);

    // Serves until the flag is set (checked every POLL_MS).
    void Run(const std::atomic<bool>& stop);

private:
    void serve(int client, uint32_t peer);

    int socket_ = -1;
    uint16_t port_ = 0;
    std::map<std::string, Handler> handlers_;
};

} // namespace qdweb
