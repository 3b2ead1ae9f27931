// UpdateServer: the answers of hi, qu, builds, bird, fix and ent_jwt, the faults laid over them, and the HTTP plumbing.
#include "sim/update-server/UpdateServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "sim/common/Text.h"
#include "sim/update-server/Base64Text.h"

namespace userver {

namespace {

using ksim::parseDigits;
using ksim::serialText;

constexpr const char* TEXT = "text/plain";

Answer _ok(const std::string& lines)
{
    return {200, "ok\n" + lines};
}

// A refusal in the protocol's own terms: status 200, a first line that is not "ok".
Answer _refuse(const std::string& why)
{
    return {200, "error: " + why + "\n"};
}

std::optional<uint32_t> _serial(const httplib::Request& request)
{
    return parseDigits(request.get_param_value("sn"), 16, 8);
}

// Four hexadecimal words separated by blanks (the client sends them as %20).
std::optional<std::array<uint32_t, 4>> _fingerprint(const std::string& text)
{
    std::istringstream fields(text);
    std::array<uint32_t, 4> words{};
    std::string word;
    for (uint32_t& value : words) {
        if (!(fields >> word)) {
            return std::nullopt;
        }
        const std::optional<uint32_t> number = parseDigits(word, 16, 8);
        if (!number) {
            return std::nullopt;
        }
        value = *number;
    }
    if (fields >> word) {
        return std::nullopt;
    }
    return words;
}

// A stand-in for a signed token: the parts have the usual form, the third is a CRC-32 of the
// first two, which lets a client check that it got the whole token and proves nothing else.
std::string _token(uint32_t serial)
{
    const std::string header = base64UrlText(R"({"alg":"CRC32","typ":"JWT"})");
    const std::string payload =
        base64UrlText(R"({"iss":"kestrelon update-server","sn":")" + serialText(serial) + R"(","features":[]})");
    const std::string signed_part = header + "." + payload;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(signed_part.data()), static_cast<uInt>(signed_part.size())));
    const std::string check = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                               static_cast<char>(crc)};
    return signed_part + "." + base64UrlText(check);
}

// What the bird faults do to a correct Base64 text.
std::string _spoil(std::string text, Fault fault)
{
    if (text.empty()) {
        return text;
    }
    if (fault == Fault::Truncated) {
        // Cut as a dropped connection would, to a length that is not a multiple of 4.
        text.resize(text.size() / 2 / 4 * 4 + 3);
    } else if (fault == Fault::BadBase64) {
        text[text.size() / 2] = '!';
    }
    return text;
}

} // namespace

UpdateServer::UpdateServer(const FirmwareDirectory& directory, Faults& faults, FILE* log, const ServerConfig& config)
    : directory_(directory), faults_(faults), log_(log)
{
    const bool tls = !config.certificate.empty() || !config.key.empty();
    if (tls) {
        server_ = std::make_unique<httplib::SSLServer>(config.certificate.c_str(), config.key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("cannot load the certificate " + config.certificate + " with the key " + config.key);
    }
    server_->new_task_queue = [this] {
        markStarted();
        return new httplib::ThreadPool(THREADS);
    };
    // The library's default adds SO_REUSEPORT, which would let a second server share a port that
    // is in use instead of reporting it.
    server_->set_socket_options([](int socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One request per connection, as the Updater makes them: a connection left open after its
    // answer would hold a request thread, and the server's stop, for the keep-alive time.
    server_->set_keep_alive_max_count(1);
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        logLine(request.method + " " + request.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get(PATH, [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
    // Error statuses carry a body too, so a client sees what went wrong.
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.set_content("error: status " + std::to_string(response.status) + "\n", TEXT);
            return httplib::Server::HandlerResponse::Handled;
        }));

    int port = config.port;
    if (port == 0) {
        port = server_->bind_to_any_port(config.address);
    } else if (!server_->bind_to_port(config.address, port)) {
        port = -1;
    }
    if (port <= 0) {
        throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port));
    }
    url_ = std::string(tls ? "https" : "http") + "://" + config.address + ":" + std::to_string(port) + PATH;
    // Connections wait in the listening socket's queue until the thread takes them.
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        markStarted();
    });
}

UpdateServer::~UpdateServer()
{
    stop();
}

void UpdateServer::markStarted()
{
    std::call_once(startedOnce_, [this] { started_.set_value(); });
}

void UpdateServer::stop()
{
    faults_.stop();
    if (!listener_.joinable()) {
        return;
    }
    // The library takes a stop only once it counts as running, which it does before it makes
    // its request threads; a stop any earlier would be lost and the server would serve on. The
    // listener thread gets there without any input, so this waits only for it to be scheduled.
    started_.get_future().wait();
    server_->stop();
    listener_.join();
}

void UpdateServer::logLine(const std::string& line)
{
    if (log_ == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(logMutex_);
    std::fprintf(log_, "%s\n", line.c_str());
    std::fflush(log_);
}

void UpdateServer::serve(const httplib::Request& request, httplib::Response& response)
{
    const std::string operation = request.get_param_value("op");
    Plan plan = faults_.plan(operation);
    if (plan.fault == Fault::Hang) {
        faults_.waitHung(operation);
        // Let go because the fault was lifted: answer as now told.
        plan = faults_.plan(operation);
        if (plan.fault == Fault::Hang) {
            response.status = 503;
            response.set_content("error: no answer\n", TEXT);
            return;
        }
    }
    if (plan.fault == Fault::Slow && !faults_.waitSlow(plan.delay)) {
        response.status = 503;
        response.set_content("error: stopping\n", TEXT);
        return;
    }
    Answer answer;
    if (plan.fault == Fault::Status500) {
        answer = {500, "error: told to fail\n"};
    } else if (plan.fault == Fault::NotOk) {
        answer = _refuse("told to fail");
    } else if (plan.canned) {
        answer = {200, *plan.canned};
    } else {
        answer = this->answer(operation, request, plan.fault);
    }
    response.status = answer.status;
    response.set_content(answer.body, TEXT);
}

Answer UpdateServer::answer(const std::string& operation, const httplib::Request& request,
                                          Fault fault) const
{
    if (operation == "hi") {
        return _ok("");
    }
    if (operation == "fix") {
        const std::optional<std::array<uint32_t, 4>> fingerprint = _fingerprint(request.get_param_value("fp"));
        if (!fingerprint) {
            return _refuse("bad fingerprint");
        }
        const std::optional<Recovery> recovery = directory_.recovery(*fingerprint);
        if (!recovery) {
            return _refuse("unknown fingerprint");
        }
        uint32_t build = recovery->build.value_or(0);
        if (!recovery->build) {
            const std::map<uint32_t, Build> builds = directory_.builds(recovery->serial);
            if (builds.empty()) {
                return _refuse("no builds for " + serialText(recovery->serial));
            }
            build = builds.rbegin()->first;
        }
        return _ok(serialText(recovery->serial) + "\n" + std::to_string(build) + "\n");
    }
    if (operation != "qu" && operation != "builds" && operation != "bird" && operation != "ent_jwt") {
        return _refuse("unknown operation");
    }

    const std::optional<uint32_t> serial = _serial(request);
    if (!serial) {
        return _refuse("bad serial number");
    }
    if (operation == "ent_jwt") {
        return _ok(_token(*serial) + "\n");
    }
    const std::map<uint32_t, Build> builds = directory_.builds(*serial);
    if (operation == "builds") {
        std::string lines;
        for (const auto& [number, build] : builds) {
            lines += std::to_string(number) + (build.version.empty() ? "" : ";" + build.version) + "\n";
        }
        return _ok(lines);
    }
    if (operation == "qu") {
        if (builds.empty()) {
            return _refuse("no builds for " + serialText(*serial));
        }
        const Build& newest = builds.rbegin()->second;
        return _ok(std::to_string(newest.number) + "\n" + (newest.version.empty() ? "" : newest.version + "\n"));
    }
    const std::string bld = request.get_param_value("bld");
    const std::optional<uint32_t> number = parseDigits(bld, 10, 10);
    const auto found = number ? builds.find(*number) : builds.end();
    if (found == builds.end()) {
        return _refuse("no build " + bld + " for " + serialText(*serial));
    }
    const std::optional<std::vector<uint8_t>> bytes = FirmwareDirectory::read(found->second.path);
    if (!bytes) {
        return {500, "error: cannot read " + found->second.path + "\n"};
    }
    return _ok(_spoil(base64Text(bytes->data(), bytes->size()), fault) + "\n");
}

} // namespace userver
