// TextResults: a run's results as the fixed tables and lines of Output, for a person at a terminal.
#ifndef APP_TEXTRESULTS_H
#define APP_TEXTRESULTS_H

#include "app/Results.h"
#include "app/UpdaterDisplayInterface.h"

// Everything is printed at once through the display. A download or update of one device prints
// nothing beyond its messages; several end with a summary table.
class TextResults final : public Results {
public:
    explicit TextResults(UpdaterDisplayInterface& display) : display(display) {}

    void version() override;
    void fingerprint(const Fingerprint* fingerprint) override;
    void devices(const std::vector<DeviceInfo>& devices, linkType type,
                 const std::vector<aDiscoveryUnopened>& unopened) override;
    void builds(unsigned serial, const std::map<std::string, std::string>& builds) override;
    void token(unsigned serial, const std::string& token) override;
    void work(const std::vector<DeviceOutcome>& outcomes) override;
    void recovery(const DeviceOutcome& outcome) override;
    void finish() override {}

private:
    UpdaterDisplayInterface& display;
};

#endif
