// UpdateServerRequest: the six requests of the update server's query protocol, the reading of their answers, and the ordering of build lists by version.
#include "updater/UpdateServerRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Kestrelon2/common/aVersion.h"
#include "app/Log.h"
#include "app/Parameters.h"

namespace {

using QueryParameters = std::map<std::string, std::string>;

// How much of a refusal's first line is passed on: enough for any reason a server gives.
constexpr size_t REFUSAL_SHOWN = 200;

// Eight upper-case hex digits, zero padded: 0x1A2B gives "00001A2B"; the 16-byte buffer holds them
// and the terminator.
std::string _hex8(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The request goes out unescaped, so text that came from the server (a version) or from a
// caller is percent-encoded where it is not already safe; digits, letters and ".-_~" pass as
// they are.
std::string _query_value(const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string value;
    // A null text encodes as empty. "1.2 beta" becomes "1.2%20beta"; each byte of 0x80 or above is
    // escaped on its own.
    for (const char* at = text != nullptr ? text : ""; *at != '\0'; at++) {
        const unsigned char c = static_cast<unsigned char>(*at);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
            c == '_' || c == '~') {
            value += static_cast<char>(c);
        } else {
            value += '%';
            value += hex[c >> 4];
            value += hex[c & 0x0F];
        }
    }
    return value;
}

// The server's answer, or nothing after a transfer that failed, whose account goes to *cause.
std::optional<HTTPResponse> _get(const char* operation, const char* url, const QueryParameters& parameters,
                                 std::string* cause)
{
    // Exceptions from the transfer stop here; an answer with a status other than 200 is still
    // returned and judged by the parser.
    try {
        return HTTPRequest::GET(url != nullptr ? url : DEFAULT_SERVER_URL, parameters);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", operation, e.what());
        if (cause != nullptr) {
            *cause = e.what();
        }
        return std::nullopt;
    }
}

// The body's lines without the empty ones, so that several line feeds in a row separate once.
std::vector<std::string> _lines(const std::string& body)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "ok\n\nabc\n" gives "ok" and "abc", so the line indices the parsers use count only non-empty
    // lines; a line holding just "\r" is kept.
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        if (end > start) {
            lines.push_back(body.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// The answer's lines when it is a success (status 200, first line beginning with "ok").
std::optional<std::vector<std::string>> _ok_lines(const char* operation, const HTTPResponse& answer)
{
    // Ping logs under the label PING; the other operations log their own names.
    if (answer.get_status() != 200) {
        if (std::string_view(operation) == "ping") {
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(answer.get_status()),
                     answer.get_response().c_str());
        } else {
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", operation, static_cast<int>(answer.get_status()),
                     answer.get_response().c_str());
        }
        return std::nullopt;
    }
    // With status 200 already checked, Refusal is non-empty only for an empty body or a first line
    // not beginning with "ok".
    if (!UpdateServerRequest::Refusal(answer).empty()) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", operation, answer.get_request().c_str());
        return std::nullopt;
    }
    return _lines(answer.get_response());
}

// The result of a request whose answer came: whether it was read as a success, and else why not
// in *cause.
bool _outcome(const HTTPResponse& answer, bool read, std::string* cause)
{
    // An "ok" answer whose content the parser rejects has an empty Refusal, so it gets the generic
    // text.
    if (!read && cause != nullptr) {
        *cause = UpdateServerRequest::Refusal(answer);
        if (cause->empty()) {
            *cause = "The server's answer does not hold what was asked for";
        }
    }
    return read;
}

// A field that ends its line, without the carriage return of a CR LF line end.
std::string _field(const std::string& line)
{
    // "1234\r" gives "1234"; a line without a carriage return is returned whole.
    return line.substr(0, line.find('\r'));
}

// The non-empty pieces of a line between any of the separators.
std::vector<std::string> _pieces(const std::string& line, const char* separators)
{
    std::vector<std::string> pieces;
    // Runs of separators yield no empty pieces: "12;;1.2.3\r" split on ";\r\n" gives "12" and
    // "1.2.3".
    size_t start = line.find_first_not_of(separators);
    while (start != std::string::npos) {
        const size_t end = line.find_first_of(separators, start);
        pieces.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : line.find_first_not_of(separators, end);
    }
    return pieces;
}

// A number of the given base (0: C-style prefixes) that fits 32 bits, else 0.
unsigned _number(const std::string& text, int base)
{
    char* end = nullptr;
    // Base 16 reads "1A2B" as 6699; base 0 reads "0x10" as 16 and "010" as 8. Trailing text is
    // ignored; text without leading digits, or above 32 bits, gives 0, and negative text too,
    // since strtoull wraps it to a huge value.
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (end == text.c_str() || value > UINT32_MAX) {
        return 0;
    }
    return static_cast<unsigned>(value);
}

struct _Version {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
};

// Leading digits count ("5rc" is 5) and only the low 8 bits, as the library compares them.
std::optional<_Version> _parse_version(const std::string& text)
{
    const std::vector<std::string> parts = UpdateServerRequest::SplitKestrelonVersion(text);
    // stoi throws for a part without leading digits, such as the empty middle of "1..2", or one
    // out of int range; both end as nullopt. The cast keeps the low 8 bits: "300.1.2" gives major
    // 44.
    if (parts.size() != 3) {
        return std::nullopt;
    }
    try {
        return _Version{static_cast<uint8_t>(std::stoi(parts[0])), static_cast<uint8_t>(std::stoi(parts[1])),
                        static_cast<uint8_t>(std::stoi(parts[2]))};
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
}

} // namespace

std::vector<std::string> UpdateServerRequest::SplitKestrelonVersion(const std::string& version)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() != 3) {
        parts.clear();
    }
    return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds)
{
    struct Entry {
        std::pair<std::string, std::string> build;
        std::optional<_Version> version;
    };
    std::vector<Entry> entries;
    // Entries start in map order, ascending by build text.
    for (const auto& build : builds) {
        entries.push_back({build, _parse_version(build.second)});
    }

    // A total order even with unreadable versions among the valid ones: std::sort with an
    // order that is not strict-weak may run past the end of the vector.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // An entry with a version goes before one without; two without compare equal, so
        // stable_sort keeps their map order.
        if (!a.version || !b.version) {
            return a.version.has_value() && !b.version.has_value();
        }
        // a goes first only when aVersion_IsAtLeastCompare finds b not at least a; equal versions
        // compare equal and keep their map order.
        return !aVersion_IsAtLeastCompare(b.version->major, b.version->minor, b.version->patch, a.version->major,
                                          a.version->minor, a.version->patch);
    });

    std::vector<std::pair<std::string, std::string>> sorted;
    for (auto& entry : entries) {
        sorted.push_back(std::move(entry.build));
    }
    return sorted;
}

std::string UpdateServerRequest::Refusal(const HTTPResponse& answer)
{
    // Status is judged first: a 404 gives "The server answered with HTTP status 404" whatever the
    // body holds.
    if (answer.get_status() != 200) {
        return "The server answered with HTTP status " + std::to_string(answer.get_status());
    }
    const std::vector<std::string> lines = _lines(answer.get_response());
    if (lines.empty()) {
        return "The server's answer is empty";
    }
    // Only the first two characters are compared, case-sensitively: "okay" passes, "OK" does not.
    // The shown reason is cut to REFUSAL_SHOWN characters.
    if (lines[0].compare(0, 2, "ok") != 0) {
        return "The server refused the request: " + _field(lines[0]).substr(0, REFUSAL_SHOWN);
    }
    return "";
}

bool UpdateServerRequest::ParsePing(const HTTPResponse& answer)
{
    return _ok_lines("ping", answer).has_value();
}

bool UpdateServerRequest::ParseQueryBuild(const HTTPResponse& answer, std::string& build, std::string& version)
{
    const auto lines = _ok_lines("QueryBuild", answer);
    if (!lines) {
        return false;
    }
    if (lines->size() > 1) {
        build = _field((*lines)[1]);
    }
    if (lines->size() > 2) {
        version = _field((*lines)[2]);
    }
    return true;
}

bool UpdateServerRequest::ParseBuildList(const HTTPResponse& answer, std::map<std::string, std::string>& builds)
{
    const auto lines = _ok_lines("GetBuildList", answer);
    if (!lines) {
        return false;
    }
    // Cleared only once the answer is accepted, so a failed request leaves the caller's map as it
    // was.
    builds.clear();
    for (size_t i = 1; i < lines->size(); i++) {
        const std::string& line = (*lines)[i];
        // Lines under 3 characters, such as a lone "\r", are skipped.
        if (line.size() < 3) {
            continue;
        }
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        const std::vector<std::string> pieces = _pieces(line, ";\r\n");
        if (pieces.empty()) {
            continue;
        }
        // A line without ";version" maps its build to empty text.
        const std::string version = pieces.size() > 1 ? pieces[1] : "";
        // A build listed twice keeps its first version.
        builds.emplace(pieces[0], version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", pieces[0].c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::ParseBuild(const HTTPResponse& answer, std::string& bird)
{
    const auto lines = _ok_lines("GetBuild", answer);
    if (!lines) {
        return false;
    }
    // An "ok" answer without a second line still succeeds, with bird empty.
    bird.clear();
    if (lines->size() > 1) {
        bird = _field((*lines)[1]);
    }
    return true;
}

bool UpdateServerRequest::ParseRecoveryInfo(const HTTPResponse& answer, unsigned* serial, unsigned* build)
{
    const auto lines = _ok_lines("GetRecoveryInfo", answer);
    if (!lines) {
        return false;
    }
    // Missing lines log as empty text, and each line logs at most 20 characters.
    const auto line = [&](size_t i) { return i < lines->size() ? (*lines)[i].c_str() : ""; };
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line(0), line(1), line(2));
    // Null outputs are skipped; a line that does not read as a number stores 0.
    if (lines->size() > 1 && serial != nullptr) {
        *serial = _number((*lines)[1], 16);
    }
    if (lines->size() > 2 && build != nullptr) {
        *build = _number((*lines)[2], 0);
    }
    return true;
}

bool UpdateServerRequest::ParseDeviceJWT(const HTTPResponse& answer, std::string& token)
{
    const auto lines = _ok_lines("GetDeviceJWT", answer);
    if (!lines || lines->size() < 2 || (*lines)[1].size() < 3) {
        return false;
    }
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", (*lines)[1].c_str());
    // A carriage return ends the line, so no part of the token can carry one.
    const std::string line = _field((*lines)[1]);
    const size_t first = line.find('.');
    const size_t second = first == std::string::npos ? first : line.find('.', first + 1);
    // Two dots are needed; only the first two split, so "aa.bb.cc.dd" gives the signature "cc.dd".
    if (second == std::string::npos) {
        return false;
    }
    const std::string header = line.substr(0, first);
    const std::string payload = line.substr(first + 1, second - first - 1);
    const std::string signature = line.substr(second + 1);
    // Each part needs at least 2 characters: "aa.bb.cc" is accepted and "a.bb.cc" rejected; the
    // token rebuilt equals the line.
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) {
        return false;
    }
    token = header + "." + payload + "." + signature;
    return true;
}

bool UpdateServerRequest::ping(const char* url, std::string* cause)
{
    const auto answer = _get("ping", url, {{"op", "hi"}, {"rv", "2"}}, cause);
    // Without an answer, the result is false and *cause comes from _get; otherwise the parser runs
    // first and _outcome explains a false result.
    return answer && _outcome(*answer, ParsePing(*answer), cause);
}

bool UpdateServerRequest::QueryBuild(unsigned serial, std::string& build, std::string& version, const char* url,
                                     std::string* cause)
{
    // The serial goes out as eight hex digits, e.g. 255 as "000000FF", which need no encoding.
    const auto answer = _get("QueryBuild", url, {{"op", "qu"}, {"sn", _hex8(serial)}}, cause);
    return answer && _outcome(*answer, ParseQueryBuild(*answer, build, version), cause);
}

bool UpdateServerRequest::GetBuildList(unsigned serial, std::map<std::string, std::string>& builds, const char* url,
                                       std::string* cause)
{
    const auto answer = _get("GetBuildList", url, {{"op", "builds"}, {"sn", _hex8(serial)}}, cause);
    return answer && _outcome(*answer, ParseBuildList(*answer, builds), cause);
}

bool UpdateServerRequest::GetBuild(unsigned serial, const char* fw, const char* bld, std::string& bird,
                                   const char* url, bool no_cal, std::string* cause)
{
    // fw and bld are percent-encoded; no_cal goes out as the text "true" or "false".
    const auto answer = _get("GetBuild", url,
                             {{"op", "bird"},
                              {"sn", _hex8(serial)},
                              {"fw", _query_value(fw)},
                              {"bld", _query_value(bld)},
                              {"no_cal", no_cal ? "true" : "false"}},
                             cause);
    return answer && _outcome(*answer, ParseBuild(*answer, bird), cause);
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, unsigned* serial, unsigned* build,
                                          const char* url, std::string* cause)
{
    // A null fingerprint fails before any request, with *cause left unset.
    if (fingerprint == nullptr) {
        return false;
    }
    // Four words are read; the spaces go as "%20" already encoded because the request is not
    // escaped: 1, 2, 3, 4 give "00000001%2000000002%2000000003%2000000004".
    const std::string words = _hex8(fingerprint[0]) + "%20" + _hex8(fingerprint[1]) + "%20" + _hex8(fingerprint[2]) +
                              "%20" + _hex8(fingerprint[3]);
    const auto answer = _get("GetRecoveryInfo", url, {{"op", "fix"}, {"fp", words}, {"brief", "true"}}, cause);
    return answer && _outcome(*answer, ParseRecoveryInfo(*answer, serial, build), cause);
}

bool UpdateServerRequest::GetDeviceJWT(unsigned serial, std::string& token, const char* url, std::string* cause)
{
    const auto answer =
        _get("GetDeviceJWT", url, {{"op", "ent_jwt"}, {"sn", _hex8(serial)}, {"json", "false"}}, cause);
    return answer && _outcome(*answer, ParseDeviceJWT(*answer, token), cause);
}
