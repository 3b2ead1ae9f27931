// HTTPRequest: HTTP GET over libcurl's easy interface, with time-outs, certificate checks and a bounded body.
#include "updater/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/Log.h"

namespace {

struct _CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// libcurl's global set-up is not safe while other threads use libcurl, so it is done once,
// before the first handle; the first request of every flow runs on the main thread.
void _initialise_curl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

size_t _rcv_data(char* data, size_t size, size_t count, void* target)
{
    HTTPResponse* response = static_cast<HTTPResponse*>(target);
    const size_t length = size * count;
    // The chunk carries no terminator: the log reads at most its own length.
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(target)),
             static_cast<int>(std::min<size_t>(length, 100)), data);
    // Any other number than the length makes libcurl abort the transfer.
    const size_t taken = response->process(data, length) ? length : 0;
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(taken));
    return taken;
}

std::string _build_url(const char* url, const std::map<std::string, std::string>& parameters)
{
    std::string full = url != nullptr ? url : "";
    if (!parameters.empty()) {
        full += "?";
    }
    for (const auto& [key, value] : parameters) {
        full += key + "=" + value + "&";
    }
    return full;
}

// `detail` (CURL_ERROR_SIZE bytes) takes libcurl's own account of a failed transfer.
CURLcode _set_options(CURL* handle, HTTPResponse& response, char* detail)
{
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(handle, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, detail);
    set(CURLOPT_WRITEFUNCTION, &_rcv_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&response));
    set(CURLOPT_URL, response.get_request().c_str());
    // The answers carry firmware: the peer must prove it is the server the URL names.
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYSTATUS, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // Time-outs must not raise signals: downloads run on a thread of their own.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, HTTPRequest::CONNECT_TIMEOUT_SECONDS);
    set(CURLOPT_LOW_SPEED_LIMIT, HTTPRequest::LOW_SPEED_LIMIT_BYTES_PER_SECOND);
    set(CURLOPT_LOW_SPEED_TIME, HTTPRequest::LOW_SPEED_TIME_SECONDS);
    set(CURLOPT_TIMEOUT, HTTPRequest::TRANSFER_TIMEOUT_SECONDS);
    return result;
}

// Why the transfer failed, as precisely as libcurl tells it: its account of this transfer (the
// host it could not resolve, the address that refused, the certificate problem) where it gave one.
std::string _failure_text(CURLcode result, const char* detail)
{
    // Only the write callback fails a write, and only for an answer past the limit.
    if (result == CURLE_WRITE_ERROR) {
        return "The answer is larger than " + std::to_string(HTTPRequest::MAX_RESPONSE_SIZE) + " bytes";
    }
    return detail[0] != '\0' ? detail : curl_easy_strerror(result);
}

} // namespace

HTTPResponse::HTTPResponse(const char* request) : request(request != nullptr ? request : "") {}

void HTTPResponse::set_status(long status)
{
    this->status = status;
}

bool HTTPResponse::process(const char* data, size_t length)
{
    if (length > HTTPRequest::MAX_RESPONSE_SIZE - response.size()) {
        return false;
    }
    response.append(data, length);
    return true;
}

const std::string& HTTPResponse::get_response() const
{
    return response;
}

long HTTPResponse::get_status() const
{
    return status;
}

const std::string& HTTPResponse::get_request() const
{
    return request;
}

HTTPResponse HTTPRequest::GET(const char* url, const std::map<std::string, std::string>& parameters)
{
    _initialise_curl();
    const std::unique_ptr<CURL, _CurlDeleter> handle(curl_easy_init());
    HTTPResponse response(_build_url(url, parameters).c_str());
    if (!handle) {
        throw std::runtime_error("Could not create curl instance");
    }
    char detail[CURL_ERROR_SIZE] = "";
    CURLcode result = _set_options(handle.get(), response, detail);
    if (result == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        result = curl_easy_perform(handle.get());
    }
    long status = 0;
    if (result == CURLE_OK) {
        result = curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    if (result != CURLE_OK) {
        throw std::runtime_error(_failure_text(result, detail));
    }
    response.set_status(status);
    return response;
}
