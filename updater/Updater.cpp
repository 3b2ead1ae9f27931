// Updater: the tool's operations: downloads, build lists and device tokens here, discovery in UpdaterDiscovery.cpp, update in UpdaterUpdate.cpp, recovery and fingerprints in UpdaterRecovery.cpp.
#include "updater/Updater.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/Log.h"
#include "app/PrintableText.h"
#include "updater/UpdateServerRequest.h"
#include "updater/base64.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr const char* DOWNLOAD_LABEL = "Downloading";
// How often the spinner turns while the download thread runs.
constexpr std::chrono::milliseconds SPINNER_INTERVAL(100);

// The download thread: it only asks the server, and hands back the answer through the string
// and the promise, which the caller reads after joining it.
void _download_build(unsigned serial, std::string version, std::string build, bool noCalibration, std::string url,
                     std::promise<bool>* done, std::string* bird, std::string* cause)
{
    // An exception must not end the thread without an answer: the caller waits for one.
    bool downloaded = false;
    try {
        // GetBuild fills *bird with the server's answer, still in base64, and may set *cause; the
        // caller checks both.
        downloaded = UpdateServerRequest::GetBuild(serial, version.c_str(), build.c_str(), *bird, url.c_str(),
                                                   noCalibration, cause);
    } catch (const std::exception&) {
        // An empty answer is what the caller treats as no file at all.
        bird->clear();
    }
    // The value is set after the try, so the waiting caller always wakes, with false after an
    // exception.
    done->set_value(downloaded);
}

// Why the server's answer for the build must not be stored, or nothing when it may: it must load
// as a whole BIRD file with an image in it, and an identity block, where there is one, must name
// this device (unless the file is generic) and this build.
std::string _download_problem(const std::vector<uint8_t>& bytes, unsigned serial, unsigned build)
{
    // Every reason starts with this text, e.g. "The server's file for build 1234 holds no image".
    const std::string answer = "The server's file for build " + std::to_string(build);
    BirdFile file;
    if (!file.LoadBytes(bytes.data(), bytes.size())) {
        return answer + " is damaged: " + file.problem;
    }
    // One firmware block or one loader block is enough to count as an image.
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty() && file.FindBlocks(BirdFile::BLOCK_LOADER).empty()) {
        return answer + " holds no image";
    }
    // Without an identity block there is nothing to compare, so the file is accepted as it stands.
    if (file.FindBlocks(BirdFile::BLOCK_IDENTITY).empty()) {
        return "";
    }
    char named[9];
    // Eight hex digits plus the terminator fill the nine bytes, e.g. 0x1A2B becomes "00001A2B".
    snprintf(named, sizeof named, "%08X", file.GetSerialNumber());
    // A serial number of 0 in the block is accepted for any device.
    if (!file.serialOffsetsPresent && file.GetSerialNumber() != 0 && file.GetSerialNumber() != serial) {
        return answer + " is made for device " + named;
    }
    // A build of 0 in the block is accepted for any build.
    if (file.GetBuild() != 0 && file.GetBuild() != build) {
        return answer + " is build " + std::to_string(file.GetBuild());
    }
    return "";
}

// Writes the build into the device's entry and records it as the latest download, as one step
// no other run comes between, with the settings read afresh after the download's wait. False
// after reporting why; a file that was not written leaves the store as it was.
bool _store_download(UpdaterDisplayInterface& display, const UpdaterStoreItem& device, unsigned build,
                     const std::vector<uint8_t>& bytes)
{
    // load_bird derives the same name from the build, which is how it finds this file later.
    const std::string fileName = UpdaterStore::BirdFileName(build);
    bool written = false;
    try {
        // SettingsUpdate is made inside the try, so if it cannot be had, nothing is written and
        // the "was not stored" message is given.
        SettingsUpdate update(device);
        const aErr result = device.WriteFile(fileName.c_str(), bytes.data(), bytes.size());
        if (result != aErrNone) {
            display.message(ERROR, "Failed to write file with %d", static_cast<int>(result));
            return false;
        }
        // This marks whether a later exception came after the file reached the store, which
        // decides the message given in the catch.
        written = true;
        // Both keys are added before the single Commit, so they are recorded together.
        update.settings.Add(UpdaterStore::LATEST_DOWNLOAD, fileName);
        update.settings.Add(UpdaterStore::LAST_DOWNLOAD_DATE, _now_text());
        update.Commit();
    } catch (const std::runtime_error& e) {
        if (written) {
            display.message(ERROR, "Build %u was stored, but the download could not be recorded", build);
        } else {
            display.message(ERROR, "Build %u was not stored", build);
        }
        display.message(ERROR, "%s", e.what());
        return false;
    }
    return true;
}

} // namespace

// Worked example: " 42abc" skips the blank, reads 4 then 2 and stops at 'a', giving 42.
// "4294967296" fails at its last digit, since 4294967296 exceeds UINT32_MAX. Checking after each
// digit keeps the 64-bit sum from overflowing, because it is at most UINT32_MAX before it is
// multiplied by 10.
std::optional<unsigned> _build_number(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        at++;
    }
    if (at == text.size() || std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; at++) {
        number = number * 10 + static_cast<uint64_t>(text[at] - '0');
        if (number > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned>(number);
}

// Stricter than _build_number: " 42" and "42abc" fail the digit test, and "" fails at once. "0042"
// passes and gives 42.
std::optional<unsigned> _server_build_number(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const std::optional<unsigned> number = _build_number(text);
    // value_or(0) turns both a number beyond 32 bits and a plain "0" into nothing, so any value
    // returned is at least 1.
    return number.value_or(0) != 0 ? number : std::nullopt;
}

bool _usable_device_entry(UpdaterDisplayInterface& display, const UpdaterStore& store, unsigned serial,
                          UpdaterStoreItem& device)
{
    try {
        store.FindDevice(serial, &device);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "%s", e.what());
        return false;
    }
    // An entry can be found yet unusable: a settings file that is present but unreadable leaves
    // Problem() non-empty.
    if (!device.settings.Problem().empty()) {
        display.message(ERROR, "%s; nothing was done", device.settings.Problem().c_str());
        return false;
    }
    return true;
}

void _report_cause(UpdaterDisplayInterface& display, const std::string& cause)
{
    if (!cause.empty()) {
        display.message(ERROR, "%s", _printable(cause).c_str());
    }
}

void _report_bird_failure(UpdaterDisplayInterface& display, const std::exception& failure)
{
    display.message(ERROR, "Failed to load bird file");
    // A BirdFileError names the file through cause(); any other exception only has what().
    const auto* bird = dynamic_cast<const BirdFileError*>(&failure);
    display.message(ERROR, "%s", _printable(bird != nullptr ? bird->cause() : failure.what()).c_str());
}

std::string _now_text()
{
    // ctime_r needs at least 26 bytes; 64 is enough. Its text ends with a line feed, which
    // pop_back removes.
    const time_t now = time(nullptr);
    char text[64] = "";
    if (ctime_r(&now, text) == nullptr) {
        return "";
    }
    std::string stamp = text;
    if (!stamp.empty()) {
        stamp.pop_back();
    }
    return stamp;
}

// Callers test for nullptr and return their failure value, since the reason has already been
// shown.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* operation)
{
    try {
        return std::make_unique<UpdaterStore>(directory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", operation, e.what());
        return nullptr;
    }
}

// Null pointers become empty strings, so later c_str() calls never see null.
Updater::Updater(const char* serverUrl, const char* storeDirectory, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl != nullptr ? serverUrl : ""),
      storeDirectory(storeDirectory != nullptr ? storeDirectory : ""),
      display(display)
{
}

void Updater::Set_UEIBytes_Load(bool allow)
{
    ueiBytesLoad = allow;
}

unsigned Updater::Download_Firmware(unsigned serial, std::string build, bool override, bool noCalibration)
{
    unsigned number = 0;
    // An empty build and a build of "0" both leave number at 0, which later means the server's
    // latest build.
    if (!build.empty()) {
        const std::optional<unsigned> requested = _build_number(build);
        if (!requested) {
            display.message(ERROR, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        number = *requested;
    }
    if (serial == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    std::string cause;
    // The server is pinged before the store is touched, so an unreachable server leaves no new
    // device directory behind.
    if (!UpdateServerRequest::ping(serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        _report_cause(display, cause);
        return 0;
    }
    const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store) {
        return 0;
    }
    // The device's own directory, never another entry whose name merely contains the serial
    // number: load_bird reads the build back from exactly there.
    std::optional<UpdaterStoreItem> device;
    try {
        // FindDevice only decides the debug log line; AddDevice below returns the entry whether it
        // existed or not.
        if (!store->FindDevice(serial, nullptr)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        }
        device = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Could not create directory for storing BIRD file");
        display.message(ERROR, "%s", e.what());
        return 0;
    }
    // A download that could not be recorded is not fetched at all.
    if (!device->settings.Problem().empty()) {
        display.message(ERROR, "%s; nothing was done", device->settings.Problem().c_str());
        return 0;
    }

    std::string latest;
    std::string version;
    // QueryBuild fills both the server's latest build text and the version; the version is needed
    // by the download even when a build was asked for.
    if (!UpdateServerRequest::QueryBuild(serial, latest, version, serverUrl.c_str(), &cause)) {
        display.message(ERROR, "No build information for device");
        _report_cause(display, cause);
        return 0;
    }
    if (number == 0) {
        const std::optional<unsigned> newest = _server_build_number(latest);
        if (!newest) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
            display.message(ERROR, "The server names build '%s', which is not a build number",
                            _printable(latest).c_str());
            return 0;
        }
        number = *newest;
    }
    display.message(INFO, "Retrieving build %u", number);
    // Without override the server's build list is fetched as well, and a build it does not name is
    // never downloaded.
    if (override) {
        display.message(INFO, "Override specified, skipping validation of build %u", number);
    } else {
        display.message(INFO, "Validating build %u with server", number);
        if (!_valid_build(serial, number, serverUrl.c_str(), cause)) {
            display.message(ERROR, "No valid build %u", number);
            _report_cause(display, cause);
            return 0;
        }
        display.message(INFO, "Build %u is valid", number);
    }
    // The build is sent as the parsed number, so a request of "0042" asks the server for "42".
    const std::string buildText = std::to_string(number);

    std::string bird;
    // The thread writes into bird and cause on this stack. They stay valid because the join below
    // comes before either is read or goes out of scope.
    std::promise<bool> done;
    std::future<bool> finished = done.get_future();
    std::thread download;
    // If the thread cannot be started nothing runs yet, so returning here leaves nothing behind.
    try {
        download =
            std::thread(_download_build, serial, version, buildText, noCalibration, serverUrl, &done, &bird, &cause);
    } catch (const std::system_error&) {
        display.message(ERROR, "Download failed");
        return 0;
    }
    // The request's own time-outs bound this wait.
    display.update_spinner(true, DOWNLOAD_LABEL);
    // The loop polls every 100 ms and turns the spinner each time the future is still not ready.
    while (finished.wait_for(SPINNER_INTERVAL) != std::future_status::ready) {
        display.update_spinner(true, DOWNLOAD_LABEL);
    }
    display.update_spinner(false, DOWNLOAD_LABEL);
    const bool downloaded = finished.get();
    // Joining is required: a std::thread destroyed while joinable ends the program. The joined
    // thread has also finished writing bird and cause.
    download.join();
    // A false result is reported, but the answer is judged on its own below. Only an empty answer
    // ends the download here.
    if (!downloaded) {
        display.message(ERROR, "Download failed");
        _report_cause(display, cause);
    }
    if (bird.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    // Only a file that arrived whole, for this device and build, is stored and recorded.
    const std::optional<std::vector<uint8_t>> decoded = base64_decode(bird);
    // The contents are checked only once base64 decoding succeeded; a decode failure gets the
    // generic message alone.
    const std::string problem = decoded ? _download_problem(*decoded, serial, number) : "";
    if (!decoded || !problem.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        if (!problem.empty()) {
            display.message(ERROR, "%s", _printable(problem).c_str());
        }
        return 0;
    }
    // The stored build number, e.g. 1234, is returned; 0 if it could not be written or recorded.
    return _store_download(display, *device, number, *decoded) ? number : 0;
}

unsigned Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override)
{
    // An unreadable build is only logged here and treated as 0, so the recovery build is used
    // instead of failing.
    unsigned number = 0;
    if (!build.empty()) {
        const std::optional<unsigned> requested = _build_number(build);
        if (requested) {
            number = *requested;
        } else {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build.c_str());
        }
    }
    unsigned serial = 0;
    unsigned recoveryBuild = 0;
    std::string cause;
    // The server maps the fingerprint to the serial number and a recovery build.
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &recoveryBuild, serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Failed to retrieve recovery information from Tessmark update server");
        _report_cause(display, cause);
        return 0;
    }
    if (number == 0) {
        number = recoveryBuild;
    }
    // If the recovery build is also 0, the text "0" parses back to 0 in the other overload, which
    // then takes the server's latest build.
    return Download_Firmware(serial, std::to_string(number), override, false);
}

bool Updater::_valid_build(unsigned serial, unsigned build, const char* url, std::string& cause)
{
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url, &cause)) {
        return false;
    }
    for (const auto& entry : builds) {
        // An unreadable key counts as 0. It never matches, because the build passed in by
        // Download_Firmware is nonzero by then.
        const std::optional<unsigned> listed = _server_build_number(entry.first);
        if (!listed) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
        }
        if (listed.value_or(0) == build) {
            return true;
        }
    }
    return false;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned serial)
{
    std::map<std::string, std::string> builds;
    std::string cause;
    if (!UpdateServerRequest::ping(serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        _report_cause(display, cause);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Failed to retrieve builds for %08X", serial);
        _report_cause(display, cause);
        // Clearing drops whatever a failed request may have partly filled in, so failure always
        // gives an empty list.
        builds.clear();
    }
    return builds;
}

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned serial)
{
    std::map<std::string, std::string> builds;
    const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
    if (!store) {
        return builds;
    }
    std::vector<UpdaterStoreItem> items;
    try {
        store->FindLocalBuilds(serial, items);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "%s", e.what());
        return builds;
    }
    for (const UpdaterStoreItem& item : items) {
        // Entries that are not valid are still listed, with an empty version. Only a file named as
        // a build that fails to load is dropped.
        const std::optional<std::string> version = item.IsValid() ? _stored_version(item) : std::string();
        if (version) {
            // The key is the name cut at BIRD_SUFFIX; a name without it is kept whole, since
            // substr up to npos takes everything. emplace keeps the first entry when two names
            // give the same key.
            builds.emplace(item.name.substr(0, item.name.find(UpdaterStore::BIRD_SUFFIX)), *version);
        }
    }
    return builds;
}

std::optional<std::string> Updater::_stored_version(const UpdaterStoreItem& item)
{
    const std::string path = item.parent + "/" + item.name;
    BirdFile file;
    file.path = path;
    // The header check runs before Load, so a file that loads but has the wrong header can be
    // named below.
    const bool verified = BirdFile::VerifyFile(path.c_str(), false);
    if (verified && file.Load(false)) {
        const std::string version = file.GetVersion();
        // An empty version is still returned and listed. Only the debug line depends on it being
        // present.
        if (!version.empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
        }
        return version;
    }
    Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
    // What is not named as a build is listed by its name; a build that does not load whole is
    // no build that could be put in.
    if (item.name.find(UpdaterStore::BIRD_SUFFIX) == std::string::npos) {
        return std::string();
    }
    // Load's own problem text stands when Load fails. When Load succeeds, the header check is what
    // failed, so that reason replaces it.
    if (!verified && file.Load(false)) {
        file.problem = "its header is not that of a BIRD file";
    }
    display.message(ERROR, "The stored file %s is left out: %s", _printable(path).c_str(),
                    _printable(file.problem).c_str());
    return std::nullopt;
}

std::string Updater::Get_JWT(unsigned serial)
{
    std::string token;
    std::string cause;
    if (!UpdateServerRequest::ping(serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        _report_cause(display, cause);
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), &cause)) {
        display.message(ERROR, "Failed to retrieve jwt for %08X", serial);
        _report_cause(display, cause);
        token.clear();
    }
    return token;
}

BirdFile Updater::load_bird(const char* verb, std::string birdFile, unsigned serial, unsigned build,
                            bool allowDownload)
{
    const std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    // Without a store there is nothing to load, and an empty file must not reach a device.
    if (!store) {
        // The store is needed even when a file path is given, so a store that cannot be opened
        // throws before any file is read.
        throw std::runtime_error("No store at " + storeDirectory);
    }
    if (!birdFile.empty()) {
        display.message(INFO, "%s from Birdfile: %s", verb, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    // AddDevice creates the entry when it is missing, so a download later has a directory to write
    // into.
    const UpdaterStoreItem device = store->AddDevice(serial);
    display.message(INFO, "%s firmware with build: %u", verb, build);
    const std::string fileName = UpdaterStore::BirdFileName(build);
    try {
        return device.ReadBirdFile(fileName.c_str());
    } catch (const BirdFileError& e) {
        if (!allowDownload) {
            // Without permission to download, the failure is rethrown with a new message but the
            // original cause.
            throw BirdFileError("Error reading birdfile", e.cause());
        }
    }
    display.message(INFO, "Downloading firmware build %u", build);
    // The download's result is not checked. A build that still is not stored makes the second read
    // throw to the caller.
    Download_Firmware(serial, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName.c_str());
}
