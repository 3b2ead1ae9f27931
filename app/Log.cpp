// Log: package filtering and writing of diagnostic lines.
#include "app/Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
std::atomic<bool> Log::timestamped{false};

// The calling thread's line prefix, and whether its next text starts a line.
static thread_local std::string _thread_prefix;
static thread_local bool _at_line_start = true;

static void _write_timestamp()
{
    char stamp[128];
    const time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) {
        return;
    }
    if (strftime(stamp, sizeof stamp, Log::TIMESTAMP_FORMAT, &utc) == 0) {
        return;
    }
    fputs(stamp, stdout);
    fputs(Log::SEPARATOR, stdout);
}

void Log::log(unsigned int mask, const char* format, ...)
{
    if (mask != 0 && (mask & package_bitmask) == 0) {
        return;
    }
    // Without a stream the line goes nowhere, its time stamp included.
    if (fh == nullptr) {
        return;
    }
    // Only formats longer than ten characters carry a stamp, which keeps it off short
    // fragments such as a lone line feed.
    if (timestamped && strlen(format) > 10) {
        _write_timestamp();
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    const size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
    // One fwrite, so the line reaches an unbuffered stream in a single write.
    if (_thread_prefix.empty()) {
        fwrite(text, 1, size, fh);
        return;
    }
    const std::string line = (_at_line_start ? _thread_prefix : std::string()) + std::string(text, size);
    _at_line_start = text[size - 1] == '\n';
    fwrite(line.data(), 1, line.size(), fh);
}

void Log::SetThreadPrefix(const std::string& prefix)
{
    _thread_prefix = prefix;
    _at_line_start = true;
}

void Log::SetOutput(FILE* stream)
{
    fh = stream;
}

void Log::ActivatePackage(unsigned int mask)
{
    package_bitmask |= mask;
}

void Log::DeactivatePackage(unsigned int mask)
{
    package_bitmask &= ~mask;
}
