// Results: where the results of a run go — tables and lines for a person (TextResults), or one JSON document for a program (JsonResults).
#ifndef APP_RESULTS_H
#define APP_RESULTS_H

#include <map>
#include <string>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "app/DeviceWork.h"
#include "updater/Updater.h"

// The commands hand each result over as it comes; messages that are not results go to the display
// as always.
class Results {
public:
    virtual ~Results() = default;

    // The version line that opens a run.
    virtual void version() = 0;
    // A chip's fingerprint ("-N"); null when the chip did not answer.
    virtual void fingerprint(const Fingerprint* fingerprint) = 0;
    // The discovered devices ("-D"); `type` is the transport asked for, `unopened` the family's USB
    // devices the search met but could not open (which the commands report as errors besides).
    virtual void devices(const std::vector<DeviceInfo>& devices, linkType type,
                         const std::vector<aDiscoveryUnopened>& unopened) = 0;
    // One device's builds, build number text to version text ("-B", "-L").
    virtual void builds(unsigned serial, const std::map<std::string, std::string>& builds) = 0;
    // One device's token ("-J"), empty when there is none.
    virtual void token(unsigned serial, const std::string& token) = 0;
    // The downloads and updates of the listed devices ("-G", "-U"), in list order.
    virtual void work(const std::vector<DeviceOutcome>& outcomes) = 0;
    // A recovery ("-U -t RECOVER") and whether it went through.
    virtual void recovery(const DeviceOutcome& outcome) = 0;
    // Called once at the end of the run, whatever happened before.
    virtual void finish() = 0;
};

#endif
