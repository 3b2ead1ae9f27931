// RomLine: a boot ROM's serial line: a pseudo-terminal whose slave side the host opens as its serial port, served by one thread.
#ifndef SIM_BOOTROM_ROMLINE_H
#define SIM_BOOTROM_ROMLINE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/PseudoTerminal.h"

namespace ksim {

// The line is raw and holds a slave descriptor of its own for its whole life: a pty whose last
// slave closes hangs up its master, and every host that opened and closed the port would leave it
// so. Baud rate, parity and modem lines mean nothing on a pty and tcdrain returns at once, so
// nothing here depends on their timing. Bytes written to the master may be taken in part; the
// rest waits for room, and a host that stops reading loses what is beyond OUTPUT_LIMIT.
class RomLine {
public:
    using Receiver = std::function<void(const uint8_t* bytes, size_t count)>;
    static constexpr size_t OUTPUT_LIMIT = 1 << 20;

    // Opens the pseudo-terminal; std::runtime_error when the system has none to give.
    RomLine();
    ~RomLine();
    RomLine(const RomLine&) = delete;
    RomLine& operator=(const RomLine&) = delete;

    // The slave side, e.g. /dev/pts/7.
    const std::string& path() const { return pty_.path(); }

    // Starts the thread, which hands every byte the host writes to receiver, in order.
    void start(Receiver receiver);
    // Stops the thread; what was not yet written is dropped.
    void stop();

    // Queues bytes for the host; callable from any thread, the receiver's included.
    void send(const std::string& bytes);
    void send(const uint8_t* bytes, size_t count);

private:
    void run();
    void wake();
    // Writes what the master takes now; called with outputMutex_ held.
    void flush();

    PseudoTerminal pty_;
    int wake_ = -1;
    Receiver receiver_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex outputMutex_;
    std::vector<uint8_t> output_;
};

} // namespace ksim

#endif
