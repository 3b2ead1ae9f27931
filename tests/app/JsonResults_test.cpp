// Tests of JsonResults: the document it prints, parsed back, with texts from modules and servers that a hand-written document would get wrong.
#include "app/JsonResults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

// Parsed keeping the keys in the order printed, so that comparisons hold the order too.
using Json = nlohmann::ordered_json;

// What finish() printed on standard output, parsed; null after a test failure when it is no
// document.
Json Printed(JsonResults& results)
{
    fflush(stdout);
    FILE* file = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    results.finish();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    rewind(file);
    for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
        text += static_cast<char>(c);
    }
    fclose(file);
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        ADD_FAILURE() << e.what() << "\n" << text;
        return nullptr;
    }
}

// A module's name and a server's token may hold quotes, backslashes, control bytes and bytes
// that are no UTF-8: the document stays one a parser takes, and the texts come back escaped, not
// cut.
TEST(JsonResults, EscapesWhatModulesAndServersSend)
{
    JsonResults results;
    DeviceInfo device;
    device.spec.type = kLinkTypeUSB;
    device.spec.serialNumber = 0x40F5849A;
    device.name = std::string("rack \"A\"\\\x01\x1b[2J\xff end", 19);
    results.devices({device}, kLinkTypeUSB, {});
    results.token(0x40F5849A, "a\nb\"c\xc3\x28");
    const Json document = Printed(results);
    EXPECT_EQ(document["devices"][0]["name"], "rack \"A\"\\\x01\x1b[2J\xef\xbf\xbd end");
    EXPECT_EQ(document["tokens"][0]["token"], "a\nb\"c\xef\xbf\xbd(");
}

// The keys of the manual page, in its order, where the tables leave them unsaid: an address only
// for TCP/IP, a build not known as null, the devices discovery could not open.
TEST(JsonResults, DevicesUpdatesAndBuildsKeepTheManualsKeys)
{
    JsonResults results;
    results.version();
    DeviceInfo tcp;
    tcp.spec.type = kLinkTypeTCPIP;
    tcp.spec.serialNumber = 0x2181F0EE;
    tcp.spec.module = 6;
    tcp.spec.router = 4;
    tcp.spec.model = 0x1FF;
    const unsigned char address[4] = {198, 18, 0, 2};
    std::memcpy(&tcp.spec.ipAddress, address, 4);
    tcp.major = 2;
    tcp.minor = 11;
    tcp.patch = 13;
    tcp.build = 1300;
    tcp.error = aErrBusy;
    results.devices({tcp}, kLinkTypeTCPIP, {aDiscoveryUnopened{1, 4, 0x0004, aErrPermission}});

    DeviceOutcome unreached;
    unreached.serial = 0x5EED0001;
    unreached.updateAsked = true;
    unreached.report.error = aErrNotFound;
    unreached.updateSeconds = 0.5;
    unreached.errors = {"Failed to connect to module [5EED0001]"};
    results.work({unreached});
    results.builds(0x5EED0001, {{"1200", "2.1.0"}, {"900", "10.0.1"}});

    const Json document = Printed(results);
    EXPECT_EQ(document, Json::parse(R"json({
        "version": "Updater (Version: 2.11.5 Oct 13 2025)",
        "devices": [{"serial": "2181F0EE", "module": 6, "router": 4, "model": 511, "modelName": "Unknown",
                     "firmware": "2.11.13", "build": 1300, "transport": "TCPIP", "ip": "198.18.0.2", "name": "",
                     "error": 5, "errorText": "Resource busy"}],
        "unopened": [{"bus": 1, "address": 4, "productId": 4, "error": 12, "errorText": "permission denied"}],
        "updates": [{"serial": "5EED0001", "ok": false, "buildBefore": null, "buildAfter": null,
                     "runningBuild": null, "seconds": 0.5, "error": 3,
                     "message": "Failed to connect to module [5EED0001]"}],
        "builds": [{"serial": "5EED0001", "build": "900", "firmware": "10.0.1"},
                   {"serial": "5EED0001", "build": "1200", "firmware": "2.1.0"}]})json"));
}

} // namespace
