// DeviceRun: the downloads and updates of a run over the devices "-d" names, each device's work on a thread of its own, at most "--jobs" at once.
#ifndef APP_DEVICERUN_H
#define APP_DEVICERUN_H

#include <vector>

#include "app/DeviceWork.h"
#include "app/Parameters.h"
#include "app/UpdaterDisplayInterface.h"

// Runs _work_on_device for every listed device and returns the outcomes in list order. Each
// device has an Updater and a display of its own (DeviceDisplay): a line of a board when standard
// output is a terminal, lines prefixed with its serial number otherwise. A run for one device works
// on the calling thread and shows everything on `display`, as a run always did. Devices behind the
// router of "-r" are updated one after the other; every thread has ended when this returns.
std::vector<DeviceOutcome> _run_devices(const Parameters& params, UpdaterDisplayInterface& display, bool update);

#endif
