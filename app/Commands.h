// Commands: the commands of one run, carried out in their fixed order.
#ifndef APP_COMMANDS_H
#define APP_COMMANDS_H

#include "app/Parameters.h"
#include "app/Results.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// Runs the fingerprint, then the download, then the first of discover, update, list builds,
// list local builds and device token that was asked for, handing the results to `results` and
// messages to `display`. Returns the exit status, 0 or 1. The downloads and updates of the devices
// "-d" names run together (_run_devices); a download followed by a recovery leaves its build
// number in `params.build` for it.
int _run_commands(Parameters& params, Updater& updater, UpdaterDisplayInterface& display, Results& results);

#endif
