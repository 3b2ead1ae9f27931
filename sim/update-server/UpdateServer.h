// UpdateServer: the update server's query protocol over HTTP, answered from a firmware directory, with a request log and faults on demand.
#ifndef SIM_UPDATE_SERVER_UPDATESERVER_H
#define SIM_UPDATE_SERVER_UPDATESERVER_H

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/update-server/Faults.h"
#include "sim/update-server/FirmwareDirectory.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace userver {

struct ServerConfig {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
    // Both set: HTTPS with this certificate and key (PEM files).
    std::string certificate;
    std::string key;
};

// One answer to a request.
struct Answer {
    int status = 200;
    std::string body;
};

// Serves GET PATH?op=...; every other path is answered 404. Each request's method and target
// go to the log, one line each, flushed, as the request arrives (before any fault holds it).
class UpdateServer {
public:
    static constexpr const char* PATH = "/cgi/u";
    // Enough request threads that a few hung requests leave the rest served.
    static constexpr size_t THREADS = 32;

    // Binds and starts serving; std::runtime_error when the address cannot be bound or the
    // certificate not loaded. The log stays the caller's.
    UpdateServer(const FirmwareDirectory& directory, Faults& faults, FILE* log, const ServerConfig& config);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // http://ADDRESS:PORT/cgi/u (https with a certificate).
    const std::string& url() const { return url_; }

    // Lets held requests go and stops serving; returns once every request thread has ended.
    void stop();

private:
    void serve(const httplib::Request& request, httplib::Response& response);
    Answer answer(const std::string& operation, const httplib::Request& request, Fault fault) const;
    void logLine(const std::string& line);
    // The listener is far enough that a stop takes effect.
    void markStarted();

    const FirmwareDirectory& directory_;
    Faults& faults_;
    FILE* log_;
    std::mutex logMutex_;
    std::unique_ptr<httplib::Server> server_;
    std::promise<void> started_;
    std::once_flag startedOnce_;
    std::thread listener_;
    std::string url_;
};

} // namespace userver

#endif
