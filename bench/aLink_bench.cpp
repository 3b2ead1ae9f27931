// aLink_bench: what the link engine adds to a request's round trip over TCP and over a serial line, and what an idle connected link costs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kestrelon2/common/aLink.h"
#include "sim/module/PtyEndpoint.h"
#include "sim/module/TcpEndpoint.h"
#include "sim/module/VirtualModule.h"

// Turns of the link against its bare floor, and round trips in each batch.
static constexpr int kTurns = 5;
static constexpr int kTurnRounds = 1000;

// The request: an echo (command 23) of four bytes to module 2, and the answer it brings.
static const uint8_t kRequest[] = {0x02, 0x05, 0x17, 0x01, 0x02, 0x03, 0x04};
static constexpr size_t kAnswerBytes = sizeof(kRequest);

static int _echoAnswer(const aPacket* packet, void*)
{
    return packet->dataSize == 5 && packet->data[0] == 0x17;
}

static double _processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Round trips of the same request over a plain blocking socket: the floor the link is measured
// against. Returns microseconds per round trip, or a negative value on failure.
static double _bareSocketMicroseconds(uint16_t port, int rounds)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        if (send(fd, kRequest, sizeof(kRequest), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kRequest))) {
            close(fd);
            return -1;
        }
        uint8_t answer[kAnswerBytes];
        size_t got = 0;
        while (got < kAnswerBytes) {
            const ssize_t n = recv(fd, answer + got, kAnswerBytes - got, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            got += static_cast<size_t>(n);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    close(fd);
    return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

static void BM_LinkRoundTripOverTcp(benchmark::State& state)
{
    ksim::VirtualModule module(ksim::ModuleConfig{});
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    const double bare = _bareSocketMicroseconds(endpoint.port(), 2000);
    aLinkId id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), endpoint.port());
    if (bare < 0 || id == 0) {
        state.SkipWithError("no connection to the virtual module");
        aLink_Destroy(&id);
        return;
    }
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    const double cpuBefore = _processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int64_t rounds = 0;
    for (auto _ : state) {
        aLink_PutPacket(id, request);
        aPacket* answer = aLink_AwaitFirst(id, _echoAnswer, nullptr, 1000);
        if (answer == nullptr) {
            state.SkipWithError("no answer");
            break;
        }
        aPacket_Destroy(&answer);
        rounds++;
    }
    const double link = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(rounds > 0 ? rounds : 1);
    state.counters["link_us"] = link;
    state.counters["bare_socket_us"] = bare;
    state.counters["link_vs_bare"] = link / bare;
    // CPU of every thread (link pipes and the in-process module alike): unlike the wall time it
    // hardly moves when other work shares the machine.
    state.counters["process_cpu_us"] = (_processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(rounds > 0 ? rounds : 1);
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
}
BENCHMARK(BM_LinkRoundTripOverTcp)->Unit(benchmark::kMicrosecond);

// CPU seconds the whole process (link pipes and the idle virtual module) burns while a
// connected link carries nothing for the given number of seconds.
static void BM_IdleTcpLinkCpu(benchmark::State& state)
{
    ksim::VirtualModule module(ksim::ModuleConfig{});
    ksim::TcpEndpoint endpoint(module, "127.0.0.1", 0);
    aLinkId id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), endpoint.port());
    if (id == 0) {
        state.SkipWithError("no connection to the virtual module");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const double before = _processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        cpu = _processCpuSeconds() - before;
    }
    state.counters["cpu_seconds"] = cpu;
    state.counters["connected"] = aLink_GetStatus(id) == kLinkRunning ? 1 : 0;
    aLink_Destroy(&id);
}
BENCHMARK(BM_IdleTcpLinkCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// Round trips of the same request written to the pseudo-terminal's raw slave side and read back
// with poll: the floor a serial link is measured against. Microseconds, or negative on failure.
static double _barePtyMicroseconds(const std::string& path, int rounds)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    if (fd < 0 || tcgetattr(fd, &raw) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    // The module only talks once it has seen the line opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double result = -1;
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < rounds; done++) {
        if (write(fd, kRequest, sizeof(kRequest)) != static_cast<ssize_t>(sizeof(kRequest))) {
            break;
        }
        size_t got = 0;
        uint8_t answer[kAnswerBytes];
        while (got < kAnswerBytes) {
            pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, 1000) != 1) {
                break;
            }
            const ssize_t n = read(fd, answer + got, kAnswerBytes - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got < kAnswerBytes) {
            break;
        }
    }
    if (done == rounds) {
        result = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    }
    close(fd);
    return result;
}

// Microseconds per round trip of the echo through a link, the first answer (which waits for the
// module to see the line or connection) left out; negative when one goes unanswered.
static double _linkMicroseconds(aLinkId id, int rounds)
{
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    double result = -1;
    std::chrono::steady_clock::time_point start;
    int done = -1;
    for (; done < rounds; done++) {
        if (done == 0) {
            start = std::chrono::steady_clock::now();
        }
        aLink_PutPacket(id, request);
        aPacket* answer = aLink_AwaitFirst(id, _echoAnswer, nullptr, done < 0 ? 2000 : 1000);
        if (answer == nullptr) {
            break;
        }
        aPacket_Destroy(&answer);
    }
    if (done == rounds) {
        result = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    }
    aPacket_Destroy(&request);
    return result;
}

static double _median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The load of a shared machine drifts between two measurements taken one after the other, so the
// link and its bare floor take turns: five rounds of a bare batch then a batch through a link made
// for it, on TCP (state.range(0) 0) or on the module's pseudo-terminal (1). The figures are the
// medians of the batches and of the rounds' ratios.
static void BM_LinkRoundTripInTurns(benchmark::State& state)
{
    const bool serial = state.range(0) == 1;
    ksim::VirtualModule module(ksim::ModuleConfig{});
    std::unique_ptr<ksim::TcpEndpoint> tcp;
    std::unique_ptr<ksim::PtyEndpoint> pty;
    if (serial) {
        pty = std::make_unique<ksim::PtyEndpoint>(module);
    } else {
        tcp = std::make_unique<ksim::TcpEndpoint>(module, "127.0.0.1", 0);
    }
    std::vector<double> links;
    std::vector<double> bares;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int round = 0; round < kTurns; round++) {
            const double bare = serial ? _barePtyMicroseconds(pty->path(), kTurnRounds)
                                       : _bareSocketMicroseconds(tcp->port(), kTurnRounds);
            aLinkId id = serial ? aLink_CreateSerial(0, pty->path().c_str(), 115200)
                                : aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), tcp->port());
            const double link = id != 0 ? _linkMicroseconds(id, kTurnRounds) : -1;
            aLink_Destroy(&id);
            if (bare <= 0 || link <= 0) {
                state.SkipWithError("a round trip went unanswered");
                return;
            }
            links.push_back(link);
            bares.push_back(bare);
            ratios.push_back(link / bare);
        }
    }
    state.counters["link_us"] = _median(links);
    state.counters["bare_us"] = _median(bares);
    state.counters["link_vs_bare"] = _median(ratios);
}
BENCHMARK(BM_LinkRoundTripInTurns)->ArgName("serial")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
