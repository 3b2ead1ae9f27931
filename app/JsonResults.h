// JsonResults: a run's results as one JSON document on standard output, for programs; its keys are those the manual page lists.
#ifndef APP_JSONRESULTS_H
#define APP_JSONRESULTS_H

#include <nlohmann/json.hpp>

#include "app/Results.h"

// The results gather into one document, printed whole by finish(). Texts from modules, servers
// and files are escaped by the JSON library; bytes that are no UTF-8 become U+FFFD.
class JsonResults final : public Results {
public:
    void version() override;
    void fingerprint(const Fingerprint* fingerprint) override;
    void devices(const std::vector<DeviceInfo>& devices, linkType type,
                 const std::vector<aDiscoveryUnopened>& unopened) override;
    void builds(unsigned serial, const std::map<std::string, std::string>& builds) override;
    void token(unsigned serial, const std::string& token) override;
    void work(const std::vector<DeviceOutcome>& outcomes) override;
    void recovery(const DeviceOutcome& outcome) override;
    void finish() override;

private:
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
};

#endif
