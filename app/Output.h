// Output: how the front end prints versions, device tables, build lists, fingerprints and tokens.
#ifndef APP_OUTPUT_H
#define APP_OUTPUT_H

#include <map>
#include <string>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "Kestrelon2/common/discover.h"
#include "app/DeviceWork.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// The display name of a model code, as the device table shows it ("Unknown" beyond 8 bits).
const char* _model_name(uint32_t model);
// A transport as the device table names it: "USB", "TCPIP", or "Unknown".
const char* _link_type_name(linkType type);

// Why discovery could not open a device, as the line about it words it: "permission denied", ...
const char* _unopened_cause(aErr cause);

// The version line's text: "Updater (Version: ...)".
std::string _app_version_text();
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text);

// Build number text to version text, printed newest version first.
void _display_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                     unsigned serial);

// The discovery table; `type` picks the title and header, each row follows its own device's link type.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices, linkType type);

// The summary of a run over several devices, one row per device in list order: its result, for
// an update the builds before and after, its time, and for a failure the cause.
void _display_summary(UpdaterDisplayInterface& display, const std::vector<DeviceOutcome>& outcomes);

// The USB devices a discovery met but could not open, as errors: one line per cause, with how many
// there were, where they sit and, for a permission the user lacks, the remedy. Nothing when there
// are none.
void _display_unopened(UpdaterDisplayInterface& display, const std::vector<aDiscoveryUnopened>& devices);

#endif
