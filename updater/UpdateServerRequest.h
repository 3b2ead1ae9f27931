// UpdateServerRequest: the update server's query protocol, and the ordering of the build lists it returns.
#ifndef UPDATER_UPDATESERVERREQUEST_H
#define UPDATER_UPDATESERVERREQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "updater/HTTPRequest.h"

// Every request is one GET of the server URL (a null URL is the default server) with the
// operation's parameters; it succeeds on status 200 with a body whose first line begins with
// "ok", and fills its outputs only then (GetBuildList and GetBuild empty theirs before reading
// an "ok" answer). Failures are logged under DEBUG_ServerComm and reported by the false result,
// with why in words for the user in *cause when cause is given (the transfer's failure, the
// status, the server's refusal: text that may hold the server's own words, to be escaped before
// it is shown); nothing throws.
class UpdateServerRequest {
public:
    static bool ping(const char* url, std::string* cause = nullptr);
    // The newest build's number and version text, each set only when its line is present.
    static bool QueryBuild(unsigned serial, std::string& build, std::string& version, const char* url,
                           std::string* cause = nullptr);
    // Build number text to version text (empty when the server names none).
    static bool GetBuildList(unsigned serial, std::map<std::string, std::string>& builds, const char* url,
                             std::string* cause = nullptr);
    // The build's BIRD file as the Base64 text the server sent.
    static bool GetBuild(unsigned serial, const char* fw, const char* bld, std::string& bird, const char* url,
                         bool no_cal, std::string* cause = nullptr);
    // The serial number and build the server assigns to a chip of the four-word fingerprint.
    static bool GetRecoveryInfo(const uint32_t* fingerprint, unsigned* serial, unsigned* build, const char* url,
                                std::string* cause = nullptr);
    // header "." payload "." signature.
    static bool GetDeviceJWT(unsigned serial, std::string& token, const char* url, std::string* cause = nullptr);

    // How each request reads the answer it got, apart from fetching it: the same results and
    // outputs as the requests above for that answer.
    static bool ParsePing(const HTTPResponse& answer);
    static bool ParseQueryBuild(const HTTPResponse& answer, std::string& build, std::string& version);
    static bool ParseBuildList(const HTTPResponse& answer, std::map<std::string, std::string>& builds);
    static bool ParseBuild(const HTTPResponse& answer, std::string& bird);
    static bool ParseRecoveryInfo(const HTTPResponse& answer, unsigned* serial, unsigned* build);
    static bool ParseDeviceJWT(const HTTPResponse& answer, std::string& token);
    // Why the requests above take the answer for a failure: its status, an empty body, or the
    // server's first line when it does not begin with "ok"; empty for an answer that does.
    static std::string Refusal(const HTTPResponse& answer);

    // The (build, version) pairs of a build list, newest version first. Versions that are not
    // of the major.minor.patch form go last, in build order.
    static std::vector<std::pair<std::string, std::string>> SortBuildsByVersion(
        const std::map<std::string, std::string>& builds);

    // The three parts of a major.minor.patch text, or an empty vector for any other form.
    static std::vector<std::string> SplitKestrelonVersion(const std::string& version);
};

#endif
