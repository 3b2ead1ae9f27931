// DeviceQueries: what the Updater's operations ask of a connected module — the network configuration applied before connecting, its build number, version and name.
#ifndef UPDATER_DEVICEQUERIES_H
#define UPDATER_DEVICEQUERIES_H

#include "Kestrelon2/api/Module.h"
#include "app/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// Switches link sharing and transport fallback off, so the module is opened directly. A failure
// is reported ("Failed to SET network configuration") and returned.
aErr _disableEther(Tessmark::Kestrelon::Module& module, UpdaterDisplayInterface& display);

// The module's build number (command 73, 0xFF); 0 on any failure.
unsigned _get_build_number(Tessmark::Kestrelon::Module& module);

// Fills the version parts, then the module and router addresses the device reports; the first
// failure ends the queries and is returned, what was read before it stays.
aErr _get_version(Tessmark::Kestrelon::Module& module, DeviceInfo& info);

// Reads the device's name into info.name for firmware 2.10.4 and later (older firmware has none:
// aErrNone and the name stays empty); the name query's failure otherwise.
aErr _get_device_name(Tessmark::Kestrelon::Module& module, DeviceInfo& info);

// Connects the module (made and configured by the caller) to the device's specifier, reads its
// build, version, addresses and name into the device and disconnects it; the failed connect or
// the first failed query is left in device.error. It touches nothing but the two, so several
// devices may be queried at once, each on its own thread and link.
void _query_device(Tessmark::Kestrelon::Module& module, DeviceInfo& device);

#endif
