// NXPSerial_bench: flashing a 64 KiB image through the virtual LPC17xx ISP ROM on a pty, this client against lpc21isp on the same ROM in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bootrom/LpcIspRom.h"
#include "sim/bootrom/RomLine.h"
#include "updater/NXPSerial.h"

extern char** environ;

constexpr uint32_t IMAGE_SIZE = 64 * 1024;
constexpr uint32_t CHUNK = 4096;

static std::vector<uint8_t> _image()
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    uint32_t state = 777;
    for (uint8_t& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return image;
}

// The steps the recovery of an LPC module takes: unlock, prepare and erase all, then per 4 KiB
// chunk write to RAM, prepare and copy, with echo off while data flows.
static bool _flash_with_client(const std::string& port, const std::vector<uint8_t>& image)
{
    NXPSerialClass client;
    if (client.Connect(port, 115200) != aErrNone || client.Sync() != aErrNone || client.Unlock() != aErrNone ||
        client.Prepare(0, 29) != aErrNone || client.Erase(0, 29) != aErrNone || client.SetEcho(false) != aErrNone) {
        return false;
    }
    for (uint32_t at = 0; at < image.size(); at += CHUNK) {
        if (client.Write(NXPSerialClass::WRITE_ADDRESS, CHUNK, image.data() + at) != aErrNone ||
            client.Prepare(NXPSerialClass::SectorFromAddress(at), NXPSerialClass::SectorFromAddress(at + CHUNK - 1)) !=
                aErrNone ||
            client.CopyToFlash(at, NXPSerialClass::WRITE_ADDRESS, CHUNK) != aErrNone) {
            return false;
        }
    }
    return client.SetEcho(true) == aErrNone && client.ExecuteFrom(0) == aErrNone;
}

// lpc21isp with a pipe for standard input that stays open (it polls it while synchronising) and
// its output discarded.
static bool _flash_with_lpc21isp(const std::string& port, const std::string& file)
{
    int input[2];
    if (pipe(input) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string program = "/usr/bin/lpc21isp";
    std::vector<std::string> args = {program, "-bin", file, port, "115200", "14746"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    int status = -1;
    if (spawned == 0) {
        waitpid(pid, &status, 0);
    }
    close(input[1]);
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each iteration flashes the image twice through the same ROM, once per client, the ROM powered up
// again in between; the counters give both times and their ratio (below 1: this client is faster).
static void BM_FlashLpc64KiB_ClientAgainstLpc21isp(benchmark::State& state)
{
    if (access("/usr/bin/lpc21isp", X_OK) != 0) {
        state.SkipWithError("lpc21isp is not installed (Debian package lpc21isp)");
        return;
    }
    const std::vector<uint8_t> image = _image();
    char directory[] = "/tmp/nxpserial-bench-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string file = std::string(directory) + "/image.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    ksim::LpcIspRom rom({});
    ksim::RomLine line;
    line.start([&](const uint8_t* bytes, size_t count) {
        rom.receive(bytes, count, [&line](const std::string& out) { line.send(out); });
    });
    double clientSeconds = 0;
    double peerSeconds = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        rom.reset();
        const auto start = Clock::now();
        if (!_flash_with_client(line.path(), image)) {
            state.SkipWithError("the client failed to flash the image");
            break;
        }
        const auto middle = Clock::now();
        rom.reset();
        if (!_flash_with_lpc21isp(line.path(), file)) {
            state.SkipWithError("lpc21isp failed to flash the image");
            break;
        }
        const auto end = Clock::now();
        const double client = std::chrono::duration<double>(middle - start).count();
        const double peer = std::chrono::duration<double>(end - middle).count();
        clientSeconds += client;
        peerSeconds += peer;
        state.SetIterationTime(client + peer);
    }
    line.stop();
    std::filesystem::remove_all(directory);
    if (peerSeconds > 0) {
        state.counters["client_s"] = benchmark::Counter(clientSeconds, benchmark::Counter::kAvgIterations);
        state.counters["lpc21isp_s"] = benchmark::Counter(peerSeconds, benchmark::Counter::kAvgIterations);
        state.counters["ratio"] = clientSeconds / peerSeconds;
    }
}
BENCHMARK(BM_FlashLpc64KiB_ClientAgainstLpc21isp)->UseManualTime()->Unit(benchmark::kMillisecond);
