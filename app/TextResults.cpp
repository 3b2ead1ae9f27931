// TextResults: each result through its printing function of Output.
#include "app/TextResults.h"

#include "app/Output.h"

void TextResults::version()
{
    _display_app_version(display);
}

// A null fingerprint, from a chip that did not answer, prints nothing here.
void TextResults::fingerprint(const Fingerprint* fingerprint)
{
    if (fingerprint != nullptr) {
        _display_fingerprint(display, *fingerprint);
    }
}

// The unopened devices go unprinted here, since the commands report them as errors besides.
void TextResults::devices(const std::vector<DeviceInfo>& devices, linkType type, const std::vector<aDiscoveryUnopened>&)
{
    _display_device_list(display, devices, type);
}

void TextResults::builds(unsigned serial, const std::map<std::string, std::string>& builds)
{
    _display_builds(display, builds, serial);
}

void TextResults::token(unsigned, const std::string& token)
{
    _display_jwt(display, token);
}

void TextResults::work(const std::vector<DeviceOutcome>& outcomes)
{
    // One device's outcome prints no table, its messages having shown it already; only two or more
    // get the summary.
    if (outcomes.size() > 1) {
        _display_summary(display, outcomes);
    }
}

void TextResults::recovery(const DeviceOutcome&) {}
