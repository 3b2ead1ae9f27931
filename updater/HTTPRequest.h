// HTTPRequest: one blocking HTTP GET to the update server, and the answer it brings back.
#ifndef UPDATER_HTTPREQUEST_H
#define UPDATER_HTTPREQUEST_H

#include <cstddef>
#include <map>
#include <string>

class HTTPResponse {
public:
    // The URL actually requested, query string included; status 0 and an empty body until set.
    explicit HTTPResponse(const char* request);

    void set_status(long status);
    // Appends the bytes to the body; false, keeping nothing of them, once the body would grow
    // past HTTPRequest::MAX_RESPONSE_SIZE.
    bool process(const char* data, size_t length);

    const std::string& get_response() const;
    long get_status() const;
    const std::string& get_request() const;

private:
    std::string request;
    long status = 0;
    std::string response;
};

class HTTPRequest {
public:
    // The server is untrusted: a peer that stops sending, or never starts, ends the transfer
    // instead of holding the tool forever, and no answer may grow without end.
    static constexpr long CONNECT_TIMEOUT_SECONDS = 15;
    static constexpr long LOW_SPEED_LIMIT_BYTES_PER_SECOND = 1;
    static constexpr long LOW_SPEED_TIME_SECONDS = 30;
    // A backstop for a peer that trickles just fast enough; far above any firmware download.
    static constexpr long TRANSFER_TIMEOUT_SECONDS = 900;
    static constexpr size_t MAX_RESPONSE_SIZE = 64 * 1024 * 1024;

    // GETs url?key=value&... with every parameter in key order, each followed by "&"; keys and
    // values go out as given, so callers pass text that is safe in a query. An HTTP error status
    // comes back as an answer; a transfer that fails (no connection, time-out, TLS, an answer too
    // large) throws std::runtime_error with libcurl's account of why ("Could not resolve host:
    // NAME", "SSL certificate problem: ...").
    static HTTPResponse GET(const char* url, const std::map<std::string, std::string>& parameters);
};

#endif
