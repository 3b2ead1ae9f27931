// Tests of the virtual module's firmware loader (command 95) through the module's packet handling: the exchange byte by byte, what reaches the flash and RAM, LOAD and REBOOT, the state file, and every loader fault.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/module/FlashImage.h"
#include "sim/module/VirtualModule.h"

namespace {

using ksim::Bytes;
using ksim::ModuleConfig;
using ksim::VirtualModule;
using Departure = VirtualModule::Departure;
using Kind = Departure::Kind;
using namespace std::chrono_literals;

// The answers' payloads to one request payload sent to module 2.
std::vector<Bytes> Talk(VirtualModule& module, const Bytes& payload)
{
    // Each answer must go back to module 2, the address the request was sent to.
    std::vector<Bytes> payloads;
    for (const ksim::Packet& answer : module.handle(ksim::Packet{2, payload})) {
        EXPECT_EQ(answer.address, 2);
        payloads.push_back(answer.data);
    }
    return payloads;
}

// The address is packed big-endian after the flags: 0x4100 becomes 00 00 41 00.
Bytes Prepare(uint32_t address, uint8_t flags = 0)
{
    return {0x5F, 3, flags, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

Bytes Data(const Bytes& bytes)
{
    Bytes payload{0x5F, 1};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return payload;
}

// The count is packed big-endian: 60 becomes 00 3C.
Bytes Write(uint16_t count)
{
    return {0x5F, 5, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// A UEI byte-array set of option 10 as a run of packets of up to 24 bytes.
std::vector<Bytes> DataUei(const Bytes& bytes)
{
    // Splits the bytes into pieces of at most 24. Each packet ends with its index, with 0x80 set
    // while more follow. 64 bytes give 24, 24 and 16 bytes with trailers 0x80, 0x81 and 0x02.
    // Because this is a do-while, empty input still yields one packet with trailer 0.
    std::vector<Bytes> packets;
    size_t offset = 0;
    do {
        const size_t chunk = std::min<size_t>(24, bytes.size() - offset);
        Bytes payload{0x5F, 0x8A, 0x20};
        payload.insert(payload.end(), bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + chunk));
        offset += chunk;
        payload.push_back(static_cast<uint8_t>(packets.size() | (offset < bytes.size() ? 0x80 : 0)));
        packets.push_back(payload);
    } while (offset < bytes.size());
    return packets;
}

Bytes Counting(size_t size, uint8_t first)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Each byte is first + 7·i, wrapping modulo 256, so neighbouring bytes differ and a
        // misplaced byte shows.
        bytes[i] = static_cast<uint8_t>(first + i * 7);
    }
    return bytes;
}

uint32_t Sum(const Bytes& bytes)
{
    // A plain byte sum, without wrapping to 16 bits, to compare with the four sum bytes of the
    // module's status.
    uint32_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum += byte;
    }
    return sum;
}

// The departures a module announces, in order.
class Departures {
public:
    // The listener captures this, so the object must be destroyed before the module. Tests declare
    // it after the module, which gives that order.
    explicit Departures(VirtualModule& module) : module_(module)
    {
        id_ = module.addDepartureListener([this](const Departure& departure) { seen.push_back(departure); });
    }
    ~Departures() { module_.removeDepartureListener(id_); }

    std::vector<Departure> seen;

private:
    VirtualModule& module_;
    size_t id_ = 0;
};

struct Step {
    const char* what;
    Bytes request;
    std::vector<Bytes> answers;
};

// The flash covers 0x4000 up to but not including 0x5000, and is written in blocks of 64.
ModuleConfig LoaderConfig()
{
    ModuleConfig config;
    config.loader.blockSize = 64;
    config.loader.flashBase = 0x4000;
    config.loader.flashSize = 0x1000;
    return config;
}

void Script(VirtualModule& module, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Talk(module, step.request), step.answers);
    }
}

TEST(FirmwareLoader, AnswersTheLoaderPhaseAndTheFirmwarePhaseByteForByte)
{
    VirtualModule module(LoaderConfig());
    const Bytes loader = Counting(30, 1);
    const Bytes block = Counting(60, 9);
    const uint32_t loaderSum = Sum(loader);
    const uint32_t blockSum = Sum(block);
    // Traced. The first SUM reads and then resets the running sum, so the next SUM is 0. The
    // 30-byte loader sum stays under 0x10000, so its top bytes are 0. WRITE(59) against 60 held
    // bytes gives 14, WRITE(60) gives 0, and a repeat with nothing left gives 14. PREPARE at
    // 0x5000 is past the flash, so 13. A five-byte PREPARE gives 14. At 0x4FF0, 20 bytes run to
    // 0x5004, so that WRITE gives 13.
    Script(module, {
        {"INIT answers the load base", {0x5F, 0}, {{0x5F, 0, 0x20, 0x00, 0x00, 0x00}}},
        {"PREPARE of a loader image in RAM", Prepare(0x20000000, 3), {{0x5F, 7, 0, 0x00, 0x40}}},
        {"DATA of 26", Data(Bytes(loader.begin(), loader.begin() + 26)), {{0x5F, 1, 26}}},
        {"DATA of 4", Data(Bytes(loader.begin() + 26, loader.end())), {{0x5F, 1, 4}}},
        {"SUM of the image", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, static_cast<uint8_t>(loaderSum >> 8), static_cast<uint8_t>(loaderSum)}}},
        {"SUM again starts from 0", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 0}}},
        {"an address-only loader block", Prepare(0x20001000), {{0x5F, 7, 0, 0x00, 0x40}}},
        {"its SUM is 0", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 0}}},
        {"DATA without bytes", {0x5F, 1}, {{0x5F, 1, 0}}},
        {"LOAD", {0x5F, 2}, {{0x5F, 2}}},
        {"the UEI support of DATA_UEI", {0x49, 1, 0x5F, 10, 0, 0x80}, {{0x49, 1, 0x5F, 10, 0, 0}}},
        {"PREPARE in flash", Prepare(0x4100), {{0x5F, 7, 0, 0x00, 0x40}}},
        {"DATA 26", Data(Bytes(block.begin(), block.begin() + 26)), {{0x5F, 1, 26}}},
        {"DATA 26 more", Data(Bytes(block.begin() + 26, block.begin() + 52)), {{0x5F, 1, 26}}},
        {"DATA 8", Data(Bytes(block.begin() + 52, block.end())), {{0x5F, 1, 8}}},
        {"SUM of the block", {0x5F, 4},
         {{0x5F, 7, 0, static_cast<uint8_t>(blockSum >> 24), static_cast<uint8_t>(blockSum >> 16),
           static_cast<uint8_t>(blockSum >> 8), static_cast<uint8_t>(blockSum)}}},
        {"WRITE of another count", Write(59), {{0x5F, 7, 14}}},
        {"WRITE of 60", Write(60), {{0x5F, 7, 0}}},
        {"WRITE with nothing left", Write(60), {{0x5F, 7, 14}}},
        {"PREPARE outside the flash", Prepare(0x5000), {{0x5F, 7, 13, 0x00, 0x40}}},
        {"PREPARE too short", {0x5F, 3, 0, 0, 0}, {{0x5F, 7, 14, 0x00, 0x40}}},
        {"WRITE too short", {0x5F, 5, 0}, {{0x5F, 7, 14}}},
        {"PREPARE at the flash's end", Prepare(0x4FF0), {{0x5F, 7, 0, 0x00, 0x40}}},
        {"DATA of 20", Data(Bytes(20, 0xAA)), {{0x5F, 1, 20}}},
        {"WRITE past the flash's end", Write(20), {{0x5F, 7, 13}}},
        {"an unknown raw option", {0x5F, 8}, {}},
        {"a status is not a request", {0x5F, 7, 0}, {}},
    });
    // RAM images are kept per PREPARE address. The address-only block is stored empty.
    EXPECT_EQ(module.loadedImages().at(0x20000000), loader);
    EXPECT_TRUE(module.loadedImages().at(0x20001000).empty());
    EXPECT_EQ(module.flashed(0x4100, 60), block);
    // Flash never written reads 0xFF. The failed WRITE at 0x4FF0 left its 16 bytes untouched. A
    // read that crosses 0x5000 gives nullopt.
    EXPECT_EQ(module.flashed(0x40FF, 1), Bytes{0xFF});
    EXPECT_EQ(module.flashed(0x4FF0, 16), Bytes(16, 0xFF));
    EXPECT_EQ(module.flashed(0x4FFF, 2), std::nullopt);
}

TEST(FirmwareLoader, TakesDataUeiAsOneArrayPerBlockAndAnswersItsUeiErrors)
{
    VirtualModule module(LoaderConfig());
    const Bytes block = Counting(64, 3);
    ASSERT_EQ(Talk(module, Prepare(0x4000)), (std::vector<Bytes>{{0x5F, 7, 0, 0x00, 0x40}}));
    const std::vector<Bytes> run = DataUei(block);
    // 64 bytes in 24-byte pieces make three packets, as the DataUei trace shows.
    ASSERT_EQ(run.size(), 3u);
    // Packets with more to follow get no answer. Only the last one is answered, once, for the
    // whole array.
    EXPECT_TRUE(Talk(module, run[0]).empty());
    EXPECT_TRUE(Talk(module, run[1]).empty());
    EXPECT_EQ(Talk(module, run[2]), (std::vector<Bytes>{{0x5F, 0xCA, 0x00}}));
    const uint32_t sum = Sum(block);
    // The largest possible sum of 64 bytes is 16320, so only the low two sum bytes can be nonzero.
    EXPECT_EQ(Talk(module, {0x5F, 4}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)}}));
    EXPECT_EQ(Talk(module, Write(64)), (std::vector<Bytes>{{0x5F, 7, 0}}));
    EXPECT_EQ(module.flashed(0x4000, 64), block);

    // The first packet here carries index 2 without the 0x80 bit. Because no run began with index
    // 0, it gets no answer.
    Script(module, {
        {"a packet out of sequence ends the run", {0x5F, 0x8A, 0x20, 1, 2, 0x02}, {}},
        {"get of option 10", {0x5F, 0x4A, 0x20}, {{0x5F, 0x0A, 0x80, 12}}},
        {"another UEI option", {0x5F, 0x8B, 0x20, 0x00}, {{0x5F, 0xCB, 0x80, 29}}},
        {"another index", {0x5F, 0x8A, 0x21, 0x00}, {{0x5F, 0xCA, 0x81, 28}}},
        {"the class count", {0x49, 4, 0x5F}, {{0x49, 4, 0x5F, 1}}},
        {"get support", {0x49, 1, 0x5F, 10, 0, 0x40}, {{0x49, 1, 0x5F, 10, 0, 12}}},
        {"another option's support", {0x49, 1, 0x5F, 1, 0, 0x80}, {{0x49, 1, 0x5F, 1, 0, 29}}},
    });

    ModuleConfig without = LoaderConfig();
    // With dataUei off, the loader announces no support for option 10 and refuses its set.
    without.loader.dataUei = false;
    VirtualModule old(without);
    Script(old, {
        {"no support announced", {0x49, 1, 0x5F, 10, 0, 0x80}, {{0x49, 1, 0x5F, 10, 0, 29}}},
        {"and the set refused", {0x5F, 0x8A, 0x20, 1, 0x00}, {{0x5F, 0xCA, 0x80, 29}}},
    });
}

// An image whose identity record makes the module come back as build 4321, version 2.16.3.
Bytes ImageWithIdentity(const std::string& serial = "")
{
    // 40 counting bytes with the identity record appended, so the record does not start at the
    // image's first byte.
    Bytes image = Counting(40, 5);
    const Bytes record = ksim::FlashImage::identityRecord(4321, "2.16.3 beta", serial, "Kestrel 27");
    image.insert(image.end(), record.begin(), record.end());
    return image;
}

// PREPARE, DATA, SUM and WRITE of one image at `address` in blocks of 64.
void Flash(VirtualModule& module, uint32_t address, const Bytes& image)
{
    // Each 64-byte block goes out as DATA pieces of at most 26 bytes, then SUM, then WRITE of that
    // block's length. A failed ASSERT here leaves only this helper. The calling test goes on.
    ASSERT_EQ(Talk(module, Prepare(address)).at(0).at(2), 0);
    for (size_t block = 0; block < image.size(); block += 64) {
        const size_t end = std::min(image.size(), block + 64);
        for (size_t at = block; at < end; at += 26) {
            const Bytes piece(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(std::min(end, at + 26)));
            ASSERT_EQ(Talk(module, Data(piece)), (std::vector<Bytes>{{0x5F, 1, static_cast<uint8_t>(piece.size())}}));
        }
        ASSERT_EQ(Talk(module, {0x5F, 4}).at(0).at(2), 0);
        ASSERT_EQ(Talk(module, Write(static_cast<uint16_t>(end - block))), (std::vector<Bytes>{{0x5F, 7, 0}}));
    }
}

TEST(FirmwareLoader, LoadRestartsIntoTheLoaderAndRebootComesBackAsTheFlashedFirmware)
{
    ModuleConfig config = LoaderConfig();
    config.loader.restartDelayMs = 250;
    config.loader.rebootDelayMs = 750;
    VirtualModule module(config);
    Departures departures(module);
    // Written before LOAD, so the restart afterwards shows which values survive.
    ASSERT_EQ(Talk(module, {3, 0x8A, 0x20}), (std::vector<Bytes>{{3, 0xCA, 0}})) << "save";
    ASSERT_EQ(Talk(module, {3, 0x82, 0x20, 4}), (std::vector<Bytes>{{3, 0xC2, 0, 4}})) << "router address, unsaved";

    EXPECT_FALSE(module.inLoader());
    EXPECT_EQ(Talk(module, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2}}));
    EXPECT_TRUE(module.inLoader());
    // LOAD answers, enters the loader, and announces one Restart after the configured 250 ms.
    ASSERT_EQ(departures.seen, (std::vector<Departure>{{Kind::Restart, 250ms}}));
    // The router address reads 0 again: the unsaved 4 did not survive the restart.
    EXPECT_EQ(Talk(module, {3, 0x42, 0x20}), (std::vector<Bytes>{{3, 0x02, 0, 0}})) << "restarted with the saved values";

    Flash(module, 0x4200, ImageWithIdentity("1A2B3C4D"));
    // REBOOT draws no answer. It leaves the loader and announces a Reboot after 750 ms.
    EXPECT_TRUE(Talk(module, {0x5F, 6}).empty());
    EXPECT_FALSE(module.inLoader());
    ASSERT_EQ(departures.seen.size(), 2u);
    EXPECT_EQ(departures.seen[1], (Departure{Kind::Reboot, 750ms}));
    // The version bytes 2, 16, 3 come from "2.16.3 beta" with its suffix dropped. Build 4321 is
    // 0x10E1. The serial stays 0x5EED0001, not the record's 1A2B3C4D.
    Script(module, {
        {"new version", {3, 0x47, 0x20}, {{3, 0x07, 0, 0x2F, 2, 16, 3}}},
        {"new build", {3, 0x6B, 0x20}, {{3, 0x2B, 0, 0, 0, 0x10, 0xE1}}},
        {"new build to the module query", {0x49, 0xFF}, {{0x49, 0xFF, 0, 0, 0x10, 0xE1}}},
        {"its own serial number", {3, 0x49, 0x20}, {{3, 0x09, 0, 0x5E, 0xED, 0x00, 0x01}}},
    });
    EXPECT_EQ(module.version(), "2.16.3");
    EXPECT_EQ(module.build(), 4321u);
    EXPECT_EQ(module.serialNumber(), 0x5EED0001u);
}

TEST(FirmwareLoader, RecoveryLoaderServesItsFingerprintAndRebootsAsTheDeviceItFlashed)
{
    ModuleConfig base = LoaderConfig();
    // The four words come back in reverse order: sub-index 0 gives the last word and sub-index 3
    // the first.
    VirtualModule module(ModuleConfig::recoveryLoader({0x11111111, 0x22222222, 0x33333333, 0x44444444}, base));
    EXPECT_TRUE(module.inLoader());
    EXPECT_TRUE(module.config().usb);
    Script(module, {
        {"serial DEADDEAD", {3, 0x49, 0x20}, {{3, 0x09, 0, 0xDE, 0xAD, 0xDE, 0xAD}}},
        {"fingerprint sub-index 0 is word 3", {3, 0x67, 0x20, 0}, {{3, 0x27, 0, 0x44, 0x44, 0x44, 0x44}}},
        {"fingerprint sub-index 3 is word 0", {3, 0x67, 0x20, 3}, {{3, 0x27, 0, 0x11, 0x11, 0x11, 0x11}}},
        {"a loader PREPARE outside the flash", Prepare(0x20000000), {{0x5F, 7, 13, 0x00, 0x40}}},
    });
    // Unlike the normal module above, the recovery loader takes the serial written in the flashed
    // identity record.
    Flash(module, 0x4000, ImageWithIdentity("1A2B3C4D"));
    EXPECT_TRUE(Talk(module, {0x5F, 6}).empty());
    EXPECT_EQ(module.serialNumber(), 0x1A2B3C4Du);
    EXPECT_EQ(Talk(module, {3, 0x49, 0x20}), (std::vector<Bytes>{{3, 0x09, 0, 0x1A, 0x2B, 0x3C, 0x4D}}));
}

TEST(FirmwareLoader, KeepsTheFlashInItsStateFile)
{
    // The directory is named by process id so that concurrent runs do not share it. Removing it
    // first starts the test from a clean state.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / ("ksim-flash-" + std::to_string(getpid()));
    std::filesystem::remove_all(directory);
    ModuleConfig config = LoaderConfig();
    config.loader.stateDirectory = directory.string();
    const Bytes image = ImageWithIdentity();
    {
        VirtualModule module(config);
        Flash(module, 0x4010, image);
        // Written through at once: the file holds the image before the module goes.
        std::ifstream file(directory / "5EED0001.flash", std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), 0x1000u);
        EXPECT_EQ(Bytes(bytes.begin() + 0x10, bytes.begin() + 0x10 + static_cast<long>(image.size())), image);
        EXPECT_EQ(bytes[0], 0xFF);
    }
    // A module started on that flash runs the firmware it holds.
    VirtualModule again(config);
    EXPECT_EQ(again.flashed(0x4010, image.size()), image);
    EXPECT_EQ(again.build(), 4321u);
    EXPECT_EQ(Talk(again, {3, 0x47, 0x20}), (std::vector<Bytes>{{3, 0x07, 0, 0x2F, 2, 16, 3}}));

    // The saved file has 0x1000 bytes, so a config asking for 0x2000 must make the constructor
    // throw.
    config.loader.flashSize = 0x2000;
    EXPECT_THROW(VirtualModule{config}, std::runtime_error) << "a state file of another size";
    std::filesystem::remove_all(directory);
}

struct FaultCase {
    const char* what;
    const char* fault;
    std::vector<Step> steps;
    std::vector<Departure> departures;
};

TEST(FirmwareLoader, InjectsEachLoaderFault)
{
    // Cases without explicit delays show the defaults: 500 ms for a restart and 1000 ms for a
    // reboot or vanish. Traced for bad-checksum 2: the first SUM is a correct 7. After the reset,
    // 9 becomes 10 on the second SUM. The third SUM is a correct 9. For every SUM wrong, 7 becomes
    // 8 and then 0 becomes 1.
    const FaultCase cases[] = {
        {"no LOAD reply, restart all the same", "95:2 silent", {{"LOAD", {0x5F, 2}, {}}}, {{Kind::Restart, 500ms}}},
        {"LOAD ignored", "95:2 ignored", {{"LOAD", {0x5F, 2}, {}}}, {}},
        {"stays away after LOAD", "95:2 stay-away", {{"LOAD", {0x5F, 2}, {{0x5F, 2}}}}, {{Kind::Restart, std::nullopt}}},
        {"never drops its link after REBOOT", "95:6 ignored", {{"REBOOT", {0x5F, 6}, {}}}, {}},
        {"stays away after REBOOT", "95:6 stay-away", {{"REBOOT", {0x5F, 6}, {}}}, {{Kind::Reboot, std::nullopt}}},
        {"drops its link after LOAD", "95:2 drops-link", {{"LOAD", {0x5F, 2}, {{0x5F, 2}}}}, {{Kind::Restart, 500ms, true}}},
        {"closes in order at REBOOT", "95:6 orderly-close", {{"REBOOT", {0x5F, 6}, {}}},
         {{Kind::Reboot, 1000ms, false, true}}},
        {"PREPARE status", "95:3 error 19",
         {{"PREPARE", Prepare(0x4000), {{0x5F, 7, 19, 0x00, 0x40}}}, {"DATA", Data({1}), {{0x5F, 1, 1}}},
          {"WRITE: nothing was prepared", Write(1), {{0x5F, 7, 13}}}}, {}},
        {"WRITE status", "95:5 error 5",
         {{"PREPARE", Prepare(0x4000), {{0x5F, 7, 0, 0x00, 0x40}}}, {"DATA", Data({1, 2}), {{0x5F, 1, 2}}},
          {"WRITE", Write(2), {{0x5F, 7, 5}}}}, {}},
        {"SUM status", "95:4 error 24", {{"DATA", Data({7}), {{0x5F, 1, 1}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 24, 0, 0, 0, 7}}}}, {}},
        {"every SUM wrong", "95:4 bad-checksum",
         {{"DATA", Data({7}), {{0x5F, 1, 1}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 8}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 1}}}}, {}},
        {"the second SUM wrong", "95:4 bad-checksum 2",
         {{"DATA", Data({7}), {{0x5F, 1, 1}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 7}}},
          {"DATA", Data({9}), {{0x5F, 1, 1}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 10}}},
          {"DATA", Data({9}), {{0x5F, 1, 1}}}, {"SUM", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 9}}}}, {}},
        {"wrong DATA count for ever", "95:1 wrong-count",
         {{"DATA", Data({1, 2, 3}), {{0x5F, 1, 2}}}, {"again", Data({1, 2, 3}), {{0x5F, 1, 2}}},
          {"nothing was taken", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 0}}}}, {}},
        {"vanishes at the second DATA", "95:1 vanish 2",
         {{"PREPARE", Prepare(0x4000), {{0x5F, 7, 0, 0x00, 0x40}}}, {"DATA", Data({1}), {{0x5F, 1, 1}}},
          {"DATA", Data({2}), {}}, {"the block is gone", Write(1), {{0x5F, 7, 14}}}},
         {{Kind::Vanish, 1000ms}}},
        {"vanishes in a DATA_UEI run", "95:10 vanish 2",
         {{"first packet", DataUei(Counting(30, 0))[0], {}}, {"second packet", DataUei(Counting(30, 0))[1], {}}},
         {{Kind::Vanish, 1000ms}}},
        {"DATA_UEI error at the run's end", "95:10 error 21",
         {{"first packet", DataUei(Counting(30, 0))[0], {}}, {"last packet", DataUei(Counting(30, 0))[1], {{0x5F, 0xCA, 0x80, 21}}}}, {}},
        {"INIT silent", "95:0 silent", {{"INIT", {0x5F, 0}, {}}}, {}},
    };
    // A fresh module per case keeps each fault and its request count from carrying over.
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleConfig config = LoaderConfig();
        config.contents.faults.push_back(ksim::ModuleContents::Fault::parse(c.fault));
        VirtualModule module(config);
        Departures departures(module);
        Script(module, c.steps);
        EXPECT_EQ(departures.seen, c.departures);
    }
}

// The answers a module sends on its own, as an endpoint takes them.
class Sent {
public:
    // The sink is fed outside the test's own calls when a late answer falls due, so the payloads
    // are guarded by a mutex and waited on through the condition variable.
    explicit Sent(VirtualModule& module) : module_(module)
    {
        id_ = module.addSink([this](const ksim::Packet& packet) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                payloads_.push_back(packet.data);
            }
            changed_.notify_all();
        });
    }
    ~Sent() { module_.removeSink(id_); }

    // The payloads sent once `count` have come, or what came within the limit.
    std::vector<Bytes> await(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns as soon as `count` payloads are there, or at the limit with whatever came,
        // possibly nothing.
        changed_.wait_for(lock, limit, [&] { return payloads_.size() >= count; });
        return payloads_;
    }

private:
    VirtualModule& module_;
    size_t id_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> payloads_;
};

// A late answer is held back while the module answers the requests that follow at once; it is
// sent on its own when its time has come.
TEST(FirmwareLoader, SendsALateAnswerAfterTheAnswersThatFollowIt)
{
    ModuleConfig config = LoaderConfig();
    config.contents.faults.push_back(ksim::ModuleContents::Fault::parse("95:4 late 300"));
    VirtualModule module(config);
    Sent sent(module);
    Script(module, {
        {"DATA", Data({7}), {{0x5F, 1, 1}}},
        {"the late SUM", {0x5F, 4}, {}},
        {"the next SUM, at once", {0x5F, 4}, {{0x5F, 7, 0, 0, 0, 0, 0}}},
    });
    // 50 ms is well inside the 300 ms delay, so nothing may have been sent yet.
    EXPECT_TRUE(sent.await(1, 50ms).empty()) << "not before its time";
    // The late answer keeps the 7 summed before its own request, while the next SUM started from
    // the reset 0.
    EXPECT_EQ(sent.await(1, 5s), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 7}}));
}

TEST(FirmwareLoader, OldBuildRebootsIntoTheFirmwareItRanBefore)
{
    ModuleConfig config = LoaderConfig();
    // Build 1000 is 0x03E8, the last two bytes of the module query's answer below.
    config.build = 1000;
    config.contents.faults.push_back(ksim::ModuleContents::Fault::parse("95:6 old-build"));
    VirtualModule module(config);
    ASSERT_EQ(Talk(module, {0x5F, 2}), (std::vector<Bytes>{{0x5F, 2}}));
    Flash(module, 0x4200, ImageWithIdentity());
    // The flashed record says 4321, but the old-build fault keeps build 1000 after REBOOT.
    EXPECT_TRUE(Talk(module, {0x5F, 6}).empty());
    EXPECT_FALSE(module.inLoader());
    EXPECT_EQ(module.build(), 1000u);
    EXPECT_EQ(Talk(module, {0x49, 0xFF}), (std::vector<Bytes>{{0x49, 0xFF, 0, 0, 0x03, 0xE8}}));
}

TEST(FirmwareLoader, CountsAFaultsRequestsFromWhenItIsSet)
{
    VirtualModule module(LoaderConfig());
    EXPECT_EQ(Talk(module, {0x5F, 4}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 0}}));
    // Counting starts at setFault, so the fault hits the first SUM after it is set, not the SUM
    // already answered. The SUM after that is normal again.
    module.setFault(ksim::ModuleContents::Fault::parse("95:4 bad-checksum 1"));
    EXPECT_EQ(Talk(module, {0x5F, 4}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 1}}));
    EXPECT_EQ(Talk(module, {0x5F, 4}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 0}}));
    module.clearFaults();
    EXPECT_EQ(Talk(module, {0x5F, 4}), (std::vector<Bytes>{{0x5F, 7, 0, 0, 0, 0, 0}}));
}

TEST(FirmwareLoader, RefusesFaultsThatDoNotFitTheirRequest)
{
    // The list mixes options with no loader fault, kinds on an option they do not apply to, a zero
    // or missing number, a missing option, and trailing words. Each must raise invalid_argument.
    for (const char* text : {"95:8 silent", "95:11 silent", "95:1 error 5", "95:2 bad-checksum", "95:4 wrong-count",
                             "95:3 vanish", "95:5 stay-away", "95:4 bad-checksum 0", "95:6 silent extra", "95 silent",
                             "95:1 out-of-order", "95:6 late 100", "95:4 late", "95:4 late 0", "95:4 late 100 0",
                             "95:1 drops-link", "95:1 orderly-close", "95:2 old-build"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ksim::ModuleContents::Fault::parse(text), std::invalid_argument);
    }
}

} // namespace
