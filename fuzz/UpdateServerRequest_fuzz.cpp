// UpdateServerRequest_fuzz: reads arbitrary bytes as the body of a status-200 answer with each of the six answer parsers and the refusal that names a failure, and orders the build list it yields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "app/Log.h"
#include "updater/UpdateServerRequest.h"

static void _require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// Logging stays on, into nowhere, so that the logged fields are formatted as well.
static void _setup()
{
    static FILE* sink = [] {
        FILE* null = std::fopen("/dev/null", "w");
        _require(null != nullptr);
        Log::SetOutput(null);
        Log::ActivatePackage(DEBUG_ServerComm);
        return null;
    }();
    (void)sink;
}

static bool _has_line_end(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// The protocol's success test, written out again: the first non-empty line begins with "ok".
static bool _ok(const std::string& body)
{
    const size_t first = body.find_first_not_of('\n');
    return first != std::string::npos && body.compare(first, 2, "ok") == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    _setup();
    const std::string body(reinterpret_cast<const char*>(bytes), size);
    HTTPResponse answer("http://fuzz.invalid/cgi/u?op=fuzz&");
    answer.set_status(200);
    _require(answer.process(body.data(), body.size()));
    const bool ok = _ok(body);

    _require(UpdateServerRequest::ParsePing(answer) == ok);
    // A refusal is named exactly when the answer is no success, and holds none of its line ends.
    const std::string refusal = UpdateServerRequest::Refusal(answer);
    _require(refusal.empty() == ok && !_has_line_end(refusal));

    std::string build = "\n";
    std::string version = "\n";
    _require(UpdateServerRequest::ParseQueryBuild(answer, build, version) == ok);
    _require(ok || (build == "\n" && version == "\n"));
    _require(!ok || ((build == "\n" || !_has_line_end(build)) && (version == "\n" || !_has_line_end(version))));

    std::map<std::string, std::string> builds = {{"\n", "\n"}};
    _require(UpdateServerRequest::ParseBuildList(answer, builds) == ok);
    if (ok) {
        for (const auto& [number, text] : builds) {
            _require(!number.empty() && number.find(';') == std::string::npos && !_has_line_end(number));
            _require(text.find(';') == std::string::npos && !_has_line_end(text));
        }
        const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        _require(sorted.size() == builds.size());
        for (const auto& pair : sorted) {
            _require(builds.count(pair.first) == 1 && builds.at(pair.first) == pair.second);
        }
    } else {
        _require(builds.size() == 1 && builds.count("\n") == 1);
    }

    std::string bird = "\n";
    _require(UpdateServerRequest::ParseBuild(answer, bird) == ok);
    _require(ok ? !_has_line_end(bird) : bird == "\n");

    unsigned serial = 7;
    unsigned recovery = 7;
    _require(UpdateServerRequest::ParseRecoveryInfo(answer, &serial, &recovery) == ok);
    _require(ok || (serial == 7 && recovery == 7));

    std::string token = "\n";
    if (UpdateServerRequest::ParseDeviceJWT(answer, token)) {
        _require(ok && !_has_line_end(token));
        const size_t first = token.find('.');
        const size_t second = token.find('.', first + 1);
        _require(first >= 2 && second != std::string::npos && second - first > 2 && token.size() - second > 2);
    } else {
        _require(token == "\n");
    }

    // Any other status fails every parser, whatever the body.
    HTTPResponse refused("http://fuzz.invalid/cgi/u");
    refused.set_status(500);
    _require(refused.process(body.data(), body.size()));
    _require(!UpdateServerRequest::ParsePing(refused) && !UpdateServerRequest::ParseBuild(refused, bird));
    _require(UpdateServerRequest::Refusal(refused) == "The server answered with HTTP status 500");
    return 0;
}
