// NXPSerial: the ISP exchanges, their echo and reply reading, uuencoding and the sector table of LPC17xx parts.
#include "updater/NXPSerial.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Kestrelon2/common/aError.h"
#include "Kestrelon2/unix/unix_streamserial.h"
#include "Kestrelon2/unix/unix_time.h"
#include "app/Log.h"

// Indexed by the numeric return code the boot loader sends at the start of a reply; GetErrorText
// maps a code above MAX_ERROR, or a reply that is no number, to entry MAX_ERROR.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Each entry is start address, size in bytes and sector number: sixteen 0x1000-byte sectors up to
// 0x10000, then fourteen 0x8000-byte ones up to 0x80000. The last entry, at index SECTOR_COUNT,
// starts at 0xFFFFFFFF with size 0 and matches no address; SectorFromAddress returns its index for
// any address outside the table.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[SECTOR_COUNT + 1] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Room for any reply line of the boot loader: a return code, a number or a 61-character data line.
static constexpr size_t _LINE_SIZE = 128;
// The longest number line of N, J, K and a Read checksum.
static constexpr size_t _NUMBER_LINE_SIZE = 32;
// Compared from the start of the reply, so the CR LF must arrive as written.
static constexpr const char* _SYNC_TEXT = "Synchronized\r\n";
static constexpr const char* _OK_TEXT = "OK\r\n";
// Compared whole with strcmp in Write, so a RESEND line must end in exactly CR LF to be
// recognised.
static constexpr const char* _RESEND_TEXT = "RESEND\r\n";

// Bytes as upper-case hex pairs separated by single spaces, e.g. {0x4F, 0x0D} gives "4F 0D"; for
// the logs only.
static std::string _hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Four bytes hold the widest piece, " FF", with its terminator.
    char one[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(one, sizeof one, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += one;
    }
    return text;
}

static std::string _hex(const std::string& text)
{
    return _hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Bytes from 32 to 126 are kept and every other byte becomes '.', so logs never hold control
// characters.
static std::string _printable(const char* text, size_t count)
{
    std::string shown;
    for (size_t i = 0; i < count; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        shown += c >= 32 && c < 127 ? static_cast<char>(c) : '.';
    }
    return shown;
}

// CR and LF as \r and \n, other control bytes as dots.
static std::string _escaped(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        // Each character is mapped on its own, e.g. "OK\r\n" shows as "OK\\r\\n".
        shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : _printable(&c, 1);
    }
    return shown;
}

// Formats up to three unsigned values into at most 63 characters; the format must take only
// uint32_t arguments, and unused ones are passed as 0.
static std::string _format(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A whole decimal number (or 0x-prefixed hexadecimal, as C reads it) followed only by the line
// end; a chip's line holding anything else is not taken for a number.
static bool _parse_number(const char* line, uint64_t& value)
{
    // Leading spaces are skipped, but the first character after them must be a digit, so a sign
    // that strtoull would accept is refused.
    while (*line == ' ') {
        line++;
    }
    if (*line < '0' || *line > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 follows C rules: "0x1F" is hexadecimal and a leading zero makes the rest octal, so
    // "010" gives 8.
    const unsigned long long parsed = std::strtoull(line, &end, 0);
    // A number too large for unsigned long long sets ERANGE and is refused rather than clamped.
    if (errno != 0 || end == line) {
        return false;
    }
    // Only spaces, CR and LF may follow the number; "0 extra\r\n" fails.
    while (*end == ' ' || *end == '\r' || *end == '\n') {
        end++;
    }
    if (*end != '\0') {
        return false;
    }
    // The output is written only on success, so callers' values stay unchanged on failure.
    value = parsed;
    return true;
}

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass()
{
    // Releases the stream, which may be one handed in through Connect(aStream*).
    Disconnect();
}

aErr NXPSerialClass::Connect(const std::string& port, uint32_t requestedRate)
{
    // Any stream already open is destroyed before a new one is made, so reconnecting never leaks
    // one.
    Disconnect();
    uint32_t index = DEFAULT_RATE_INDEX;
    // The first table rate at or above the request wins; a request above every rate keeps
    // DEFAULT_RATE_INDEX. The stream is then created with that index, not the rate itself.
    for (uint32_t i = 0; i < RATE_COUNT; i++) {
        if (BAUD_RATES[i] >= requestedRate) {
            index = i;
            break;
        }
    }
    baudRate = BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%u(%u)\n", port.c_str(), index, baudRate);
    char reason[256];
    const aErr created = aStream_CreateSerialWithReason(port.c_str(), index, 0, 0, 0, &stream, reason, sizeof reason);
    // Kept even when creation succeeds, so openReason holds whatever the stream library last
    // wrote.
    openReason = reason;
    if (created != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(), aError_GetErrorText(created));
        return created;
    }
    // The port name is cut to fit portName.
    std::snprintf(portName, sizeof portName, "%s", port.c_str());
    return aErrNone;
}

aErr NXPSerialClass::Connect(aStream* opened, uint32_t requestedRate)
{
    // The passed stream becomes this object's: Disconnect and the destructor destroy it.
    Disconnect();
    if (!aVALIDSTREAM(opened)) {
        return aErrParam;
    }
    // Same rate choice as the other Connect, but only baudRate is set; the stream's own rate is
    // left as opened.
    baudRate = BAUD_RATES[DEFAULT_RATE_INDEX];
    for (const uint32_t rate : BAUD_RATES) {
        if (rate >= requestedRate) {
            baudRate = rate;
            break;
        }
    }
    // portName and openReason are cleared because no port was opened here.
    stream = opened;
    portName[0] = '\0';
    openReason.clear();
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    if (stream != nullptr) {
        aStream_Destroy(&stream);
    }
    return aErrNone;
}

// The deadline is an absolute monotonic time in milliseconds; any result other than aErrNotReady,
// success included, ends the wait at once.
aErr NXPSerialClass::ReadByte(uint8_t& byte, uint64_t deadline)
{
    if (stream == nullptr) {
        return aErrConnection;
    }
    for (;;) {
        const aErr got = aStream_Read(stream, &byte, 1);
        if (got != aErrNotReady) {
            return got;
        }
        const uint64_t now = aTime_GetMonotonicMS();
        // Past the deadline the caller sees aErrNotReady, which readers here treat as a time-out.
        if (now >= deadline) {
            return aErrNotReady;
        }
        Log::log(DEBUG_NXPSerial_E, ".");
        // Waits only for what is left of the budget, so many short waits never add up past the
        // deadline.
        const aErr waited = aStream_Wait(stream, static_cast<uint32_t>(deadline - now));
        if (waited != aErrNone && waited != aErrNotReady) {
            return waited;
        }
    }
}

// Bytes that do not match are dropped without using up the budget: a stray line feed left by the
// previous exchange, or noise, is passed over.
aErr NXPSerialClass::GetEcho(const std::string& expected, size_t count, size_t& matched)
{
    matched = 0;
    // Never matches beyond the expected text, so count can be given larger than it.
    count = std::min(count, expected.size());
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %zu, ...)\n", _hex(expected).c_str(), count);
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    // REPLY_TRIES is used as milliseconds here; the whole echo shares one deadline, not one per
    // byte.
    const uint64_t deadline = aTime_GetMonotonicMS() + REPLY_TRIES;
    aErr result = aErrNone;
    while (matched < count) {
        uint8_t byte = 0;
        result = ReadByte(byte, deadline);
        if (result != aErrNone) {
            break;
        }
        const auto wanted = static_cast<uint8_t>(expected[matched]);
        if (byte == wanted) {
            Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            matched++;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, wanted);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    return result;
}

// Writes the bytes and, when asked, reads their echo. A short or wrong echo is only logged: the
// write still counts as a success.
aErr NXPSerialClass::Send(const std::string& text, bool readEcho)
{
    if (stream == nullptr) {
        return aErrConnection;
    }
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text).c_str(), _escaped(text).c_str());
    const aErr written = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (written != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(written));
        return written;
    }
    if (readEcho) {
        // The final line feed is left to the next reader, which skips a leading one.
        const size_t count = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
        size_t matched = 0;
        GetEcho(text, count, matched);
        if (matched != count) {
            Log::log(DEBUG_NXPSerial, "Error Send() bad echo [%zu!=%zu]\n", matched, count);
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::SendRaw(const std::string& bytes)
{
    // Raw data gets no echo check, whatever the echo setting.
    return Send(bytes, false);
}

// Like Send, but the echo check follows the echo member set by SetEcho, and the last byte of the
// text is never expected back.
aErr NXPSerialClass::SendCommand(const std::string& text)
{
    if (stream == nullptr) {
        return aErrConnection;
    }
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", _hex(text).c_str(),
             _printable(text.data(), text.size()).c_str());
    const aErr written = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (written != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(written));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(written));
        return written;
    }
    if (echo) {
        size_t matched = 0;
        // The text must not be empty: one byte less than its size is awaited.
        GetEcho(text, text.size() - 1, matched);
        if (matched + 1 != text.size()) {
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%zu!=%zu]\n", matched + 1, text.size());
        }
    }
    return aErrNone;
}

// Reads until CR LF ends the line or the buffer, less its terminator, is full; the result is
// always zero-terminated. The line end is kept in the buffer.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, uint32_t tries)
{
    count = 0;
    size_t terminator = 0;
    aErr result = aErrNone;
    const uint64_t deadline = aTime_GetMonotonicMS() + tries;
    while (count + 1 < size && terminator < 2) {
        uint8_t byte = 0;
        result = ReadByte(byte, deadline);
        if (result != aErrNone) {
            break;
        }
        // A line feed before any text is the one an echo check left behind; it is skipped, but
        // still ends the read once the deadline has passed.
        if (count == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            if (aTime_GetMonotonicMS() >= deadline) {
                result = aErrNotReady;
                break;
            }
            continue;
        }
        buffer[count++] = static_cast<char>(byte);
        // Tracks how much of CR LF has just been seen: 0, 1 after a CR, 2 after CR LF. A CR that
        // breaks a CR LF restarts at 1, so "OK\r\r\n" still ends after its last two bytes.
        terminator = byte == "\r\n"[terminator] ? terminator + 1 : byte == '\r' ? 1 : 0;
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %zu %s [%s]\n",
             _hex(reinterpret_cast<const uint8_t*>(buffer), count).c_str(), _printable(buffer, count).c_str(), count,
             terminator == 2 ? "term" : "non-term", aError_GetErrorText(result));
    return result;
}

// Reads a reply that should match expected, for at most expectedLength bytes; without expected,
// until CR LF or a full buffer. Differing bytes are logged but kept, so callers compare the buffer
// themselves.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected, size_t expectedLength)
{
    // Both limits leave room for the terminator: a 14-byte expected text in a 128-byte buffer
    // reads at most 14 bytes.
    const size_t target = std::min(expected != nullptr ? expectedLength : size - 1, size - 1);
    // Example: 14 bytes at 115200 gives (14 * 9000 + 18000) / 115200 + 1 = 2 ms, plus 20, so 22 ms
    // before REPLY_TRIES is added.
    const uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%zu bytes, %u, %u ms]\n", expectedLength, baudRate, wait);
    // The time the characters take on the line is added to the budget rather than slept first.
    const uint64_t deadline = aTime_GetMonotonicMS() + wait + REPLY_TRIES;
    count = 0;
    size_t terminator = 0;
    aErr result = aErrNone;
    while (count < target && terminator < 2) {
        uint8_t byte = 0;
        result = ReadByte(byte, deadline);
        if (result != aErrNone) {
            break;
        }
        // Line ends left over from an earlier reply are dropped before the first kept byte.
        if (count == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped only while fewer than three bytes are kept.
        if (count < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected != nullptr && count < expectedLength && byte != static_cast<uint8_t>(expected[count])) {
            const char shown = byte >= 32 && byte < 127 ? static_cast<char>(byte) : '.';
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %zu does not match [[%02X] %c != %c [%02X]]\n",
                     count, byte, shown, expected[count], static_cast<uint8_t>(expected[count]));
        }
        buffer[count++] = static_cast<char>(byte);
        terminator = byte == "\r\n"[terminator] ? terminator + 1 : byte == '\r' ? 1 : 0;
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", _hex(reinterpret_cast<const uint8_t*>(buffer), count).c_str(),
             _printable(buffer, count).c_str());
    return result;
}

// Runs the three-step handshake: "?" answered by the sync text, the sync text echoed back and
// answered OK, then the crystal frequency answered OK. A wrong first answer is only logged.
aErr NXPSerialClass::Sync()
{
    char reply[_LINE_SIZE];
    size_t count = 0;
    // The "?" goes out without echo reading; the chip does not echo before it is synchronised.
    Send("?", false);
    aErr result = Response(reply, sizeof reply, count, _SYNC_TEXT, std::strlen(_SYNC_TEXT));
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 "?", _printable(reply, count).c_str());
        return result;
    }
    if (std::strncmp(reply, _SYNC_TEXT, std::strlen(_SYNC_TEXT)) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", _printable(reply, count).c_str());
    }

    aErr remembered = aErrNone;
    const std::string synchronized = _SYNC_TEXT;
    size_t matched = 0;
    // The echo is read by hand, without its final line feed, which Response skips as a leading
    // byte.
    Send(synchronized, false);
    GetEcho(synchronized, synchronized.size() - 1, matched);
    result = Response(reply, sizeof reply, count, _OK_TEXT, std::strlen(_OK_TEXT));
    // Checked whatever Response returned: a time-out leaves the buffer empty, which fails the
    // comparison and is remembered as aErrIO.
    if (std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", _printable(reply, count).c_str(),
                 "OK");
        remembered = aErrIO;
    }

    // Sent in decimal with CR LF after it, e.g. "12000\r\n" for a value of 12.
    const std::string crystal = _format("%u\r\n", static_cast<uint32_t>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
    Send(crystal, false);
    GetEcho(crystal, crystal.size() - 1, matched);
    result = Response(reply, sizeof reply, count, _OK_TEXT, std::strlen(_OK_TEXT));
    // A chip that read another frequency says so instead of "OK": not synchronised.
    if (result == aErrNone && std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", _printable(reply, count).c_str(),
                 "OK");
        remembered = aErrIO;
    }
    // A wrong answer in either OK step outranks the result of the last read; otherwise a time-out
    // in the last step is what the caller sees.
    return remembered != aErrNone ? remembered : result;
}

// Sends one command and reads its return-code line. Any code other than 0, or a line that is no
// number, gives aErrParam; name only prefixes the log lines.
aErr NXPSerialClass::Command(const std::string& text, const char* name)
{
    const aErr sent = SendCommand(text);
    if (sent != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", name, _escaped(text).c_str(),
                 aError_GetErrorText(sent));
        return sent;
    }
    char reply[_LINE_SIZE];
    size_t count = 0;
    const aErr got = GetLine(reply, sizeof reply, count, REPLY_TRIES);
    if (got != aErrNone) {
        return got;
    }
    uint64_t code = 0;
    if (!_parse_number(reply, code) || code != 0) {
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", name, GetErrorText(reply));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::ReplyLine(std::string& line)
{
    // One byte more than the longest number line, for GetLine's terminator.
    char reply[_NUMBER_LINE_SIZE + 1];
    size_t count = 0;
    const aErr got = GetLine(reply, sizeof reply, count, REPLY_TRIES);
    line.assign(reply, count);
    return got;
}

aErr NXPSerialClass::Unlock()
{
    return Command(_format("U %u\r\n", UNLOCK_CODE), "");
}

aErr NXPSerialClass::SetEcho(bool on)
{
    // The A command's own echo is checked under the setting in force before it; echo changes only
    // once the chip answers 0.
    const aErr result = Command(_format("A %u\r\n", on ? 1 : 0), "");
    if (result == aErrNone) {
        echo = on;
    }
    return result;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    // Only the chip is told the new rate; neither baudRate nor the open stream's rate changes
    // here.
    return Command(_format("B %u %u\r\n", rate, 1), "");
}

aErr NXPSerialClass::SectorCommand(char letter, uint32_t firstSector, uint32_t lastSector)
{
    // A reversed range is refused before anything is sent; first equal to last names one sector.
    if (lastSector < firstSector) {
        return aErrParam;
    }
    return Command(std::string(1, letter) + _format(" %u %u\r\n", firstSector, lastSector), "");
}

aErr NXPSerialClass::Prepare(uint32_t firstSector, uint32_t lastSector)
{
    return SectorCommand('P', firstSector, lastSector);
}

aErr NXPSerialClass::Erase(uint32_t firstSector, uint32_t lastSector)
{
    return SectorCommand('E', firstSector, lastSector);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    // Checked here so a malformed copy never reaches the chip: e.g. 0x1100 with 512 passes, 0x1180
    // does not.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) {
        return aErrParam;
    }
    return Command(_format("C %u %u %u\r\n", flashAddress, ramAddress, count), "");
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    // Only the command is sent and echoed; no return-code line is read.
    return SendCommand(_format("G %u T\r\n", address));
}

aErr NXPSerialClass::Write(uint32_t ramAddress, uint32_t count, const uint8_t* data)
{
    // The data length must be a non-zero multiple of 4 before the W command goes out.
    if (count == 0 || count % 4 != 0 || data == nullptr) {
        return aErrParam;
    }
    const aErr started = Command(_format("W %u %u\r\n", ramAddress, count), "Write() ");
    if (started != aErrNone) {
        return started;
    }
    uint32_t confirmed = 0;
    uint32_t failures = 0;
    // Data goes in blocks of up to LINES_PER_CHECKSUM uuencoded lines, each followed by the
    // decimal sum of the block's bytes. OK moves confirmed to the block's end; RESEND sends the
    // same block again from confirmed. MAX_BYTES_PER_LINE must stay at most 63, the most uuencode
    // encodes, or position would run ahead of what was sent.
    while (confirmed < count) {
        uint32_t position = confirmed;
        for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; lines++) {
            const uint32_t length = std::min(MAX_BYTES_PER_LINE, count - position);
            aErr sent = Send(uuencode(data + position, length), echo);
            if (sent == aErrNone) {
                sent = Send("\r\n", echo);
            }
            if (sent != aErrNone) {
                return sent;
            }
            position += length;
        }
        const uint32_t checksum = sum(data + confirmed, position - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        const aErr sent = Send(_format("%u\r\n", checksum), echo);
        if (sent != aErrNone) {
            return sent;
        }
        char reply[_LINE_SIZE];
        size_t got = 0;
        const uint64_t waitStart = aTime_GetMonotonicMS();
        // The chip checks the sum before answering, so this read waits CHECKSUM_TRIES rather than
        // REPLY_TRIES.
        const aErr read = GetLine(reply, sizeof reply, got, CHECKSUM_TRIES);
        Log::log(DEBUG_NXPSerial, "Write() waited for checksum %u ms\n",
                 static_cast<uint32_t>(aTime_GetMonotonicMS() - waitStart));
        if (read != aErrNone) {
            return read;
        }
        if (std::strcmp(reply, _OK_TEXT) == 0) {
            confirmed = position;
            // Failures count only in a row: one good block resets them, so a long transfer can
            // survive many scattered RESENDs.
            failures = 0;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", confirmed, count,
                     100.0 * confirmed / count);
        } else if (std::strcmp(reply, _RESEND_TEXT) == 0) {
            if (++failures >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", _printable(reply, got).c_str());
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer)
{
    if (count == 0 || count % 4 != 0 || buffer == nullptr) {
        return aErrParam;
    }
    const aErr started = Command(_format("R %u %u\r\n", address, count), "");
    if (started != aErrNone) {
        return started;
    }
    uint32_t confirmed = 0;
    uint32_t failures = 0;
    while (confirmed < count) {
        uint32_t position = confirmed;
        // Reads the lines of one block; a RESEND brings position back to confirmed, so the
        // repeated block overwrites the bad bytes in the buffer.
        for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; lines++) {
            char line[_LINE_SIZE];
            size_t got = 0;
            const aErr read = GetLine(line, sizeof line, got, REPLY_TRIES);
            if (read != aErrNone) {
                return read;
            }
            // Room is what is left of count, so a line claiming more bytes than remain is refused
            // and the read fails with aErrIO.
            const size_t stored = uudecode(line, buffer + position, count - position);
            if (stored == 0) {
                Log::log(DEBUG_NXPSerial, "Read() bad data line [%s]\n", _printable(line, got).c_str());
                return aErrIO;
            }
            position += static_cast<uint32_t>(stored);
        }
        std::string line;
        const aErr read = ReplyLine(line);
        uint64_t checksum = 0;
        if (read != aErrNone) {
            return read;
        }
        if (!_parse_number(line.c_str(), checksum)) {
            Log::log(DEBUG_NXPSerial, "Read() unexpected checksum line [%s]\n",
                     _printable(line.data(), line.size()).c_str());
            return aErrIO;
        }
        // The sum covers only this block, from confirmed to position, matching the chip's
        // per-block checksum.
        if (checksum == sum(buffer + confirmed, position - confirmed)) {
            const aErr sent = Send(_OK_TEXT, echo);
            if (sent != aErrNone) {
                return sent;
            }
            confirmed = position;
            failures = 0;
            Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", confirmed, count,
                     100.0 * confirmed / count);
        } else {
            // After MAX_READ_RETRY bad sums in a row the read gives up without telling the chip.
            if (++failures >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                return aErrTimeout;
            }
            const aErr sent = Send(_RESEND_TEXT, echo);
            if (sent != aErrNone) {
                return sent;
            }
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID()
{
    const aErr started = Command("N\r\n", "");
    if (started != aErrNone) {
        return started;
    }
    // Collected apart so deviceID changes only when all four lines are good numbers within 32
    // bits.
    uint32_t words[4];
    for (uint32_t& word : words) {
        std::string line;
        const aErr read = ReplyLine(line);
        uint64_t value = 0;
        if (read != aErrNone) {
            return read;
        }
        if (!_parse_number(line.c_str(), value) || value > UINT32_MAX) {
            Log::log(DEBUG_NXPSerial, "GetDeviceID() unexpected line [%s]\n",
                     _printable(line.data(), line.size()).c_str());
            return aErrIO;
        }
        word = static_cast<uint32_t>(value);
    }
    std::copy(std::begin(words), std::end(words), deviceID);
    Log::log(DEBUG_NXPSerial, "Device ID: %08X %08X %08X %08X\n", deviceID[0], deviceID[1], deviceID[2], deviceID[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(uint64_t& partNumber)
{
    const aErr started = Command("J\r\n", "");
    if (started != aErrNone) {
        return started;
    }
    std::string line;
    const aErr read = ReplyLine(line);
    if (read != aErrNone) {
        return read;
    }
    // partNumber is left as it was when the line is no number.
    if (!_parse_number(line.c_str(), partNumber)) {
        return aErrIO;
    }
    Log::log(DEBUG_NXPSerial, "Part number: %llu\n", static_cast<unsigned long long>(partNumber));
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint32_t& major, uint32_t& minor)
{
    const aErr started = Command("K\r\n", "");
    if (started != aErrNone) {
        return started;
    }
    uint64_t parts[2] = {0, 0};
    // The first line is the major number, the second the minor; both outputs are set only once
    // both are read.
    for (uint64_t& part : parts) {
        std::string line;
        const aErr read = ReplyLine(line);
        if (read != aErrNone) {
            return read;
        }
        if (!_parse_number(line.c_str(), part) || part > UINT32_MAX) {
            return aErrIO;
        }
    }
    major = static_cast<uint32_t>(parts[0]);
    minor = static_cast<uint32_t>(parts[1]);
    Log::log(DEBUG_NXPSerial, "Boot loader version: %u.%u\n", major, minor);
    return aErrNone;
}

// The position of the first non-space character when the reply is a whole number, else -1; e.g. "
// 7\r\n" gives 2.
int NXPSerialClass::GetErrorIndex(const char* reply)
{
    if (reply == nullptr) {
        return -1;
    }
    uint64_t code = 0;
    if (!_parse_number(reply, code)) {
        return -1;
    }
    int index = 0;
    while (reply[index] == ' ') {
        index++;
    }
    return index;
}

const char* NXPSerialClass::GetErrorText(const char* reply)
{
    uint64_t code = MAX_ERROR;
    // A null reply, a line that is no number or a code above MAX_ERROR all fall back to entry
    // MAX_ERROR.
    if (GetErrorIndex(reply) < 0 || !_parse_number(reply, code) || code > MAX_ERROR) {
        code = MAX_ERROR;
    }
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    for (size_t i = 0; i < SECTOR_COUNT; i++) {
        const Sector& sector = NXP_LPC17XX_sectors[i];
        // Subtracting first keeps the test from overflowing near the top of the address range.
        // Example: 0x12345 lies in the sector from 0x10000 of size 0x8000, so 16; 0x80000 matches
        // none and gets the sentinel's index.
        if (address >= sector.start && address - sector.start < sector.size) {
            return sector.index;
        }
    }
    return NXP_LPC17XX_sectors[SECTOR_COUNT].index;
}

uint32_t NXPSerialClass::CopyLength(uint32_t count)
{
    // The smallest size CopyToFlash accepts that holds count: 300 gives 512, 0 gives 256.
    for (const uint32_t length : {256u, 512u, 1024u, 4096u}) {
        if (count <= length) {
            return length;
        }
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", count);
    // Above 4096 the count comes back unchanged, which CopyToFlash then refuses.
    return count;
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t bytes, uint32_t rate)
{
    // A zero rate would divide by zero; 1 ms stands in for any wait.
    if (rate == 0) {
        return 1;
    }
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 9000 + 18000) / rate + 1);
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count)
{
    // Plain byte sum, wrapping modulo 2^32, as sent with Write and compared in Read.
    uint32_t total = 0;
    for (size_t i = 0; i < count; i++) {
        total += data[i];
    }
    return total;
}

char NXPSerialClass::uuchar(uint8_t sixBits)
{
    sixBits &= 0x3F;
    // Zero is sent as '`' rather than a space; any other value becomes 32 plus it, so 0x3F gives
    // '_'.
    return sixBits == 0 ? '`' : static_cast<char>(32 + sixBits);
}

std::string NXPSerialClass::uuencode(const uint8_t* data, size_t count)
{
    // The length character has six bits, so a line carries at most 63 bytes; extra bytes are not
    // encoded.
    count = std::min<size_t>(count, 63);
    std::string line(1, uuchar(static_cast<uint8_t>(count)));
    // Every three bytes become four characters, a short last group padded with zero bytes: 45
    // bytes give 1 + 60 = 61 characters. One byte 0xFF gives "!_P``".
    for (size_t i = 0; i < count; i += 3) {
        const uint8_t a = data[i];
        const uint8_t b = i + 1 < count ? data[i + 1] : 0;
        const uint8_t c = i + 2 < count ? data[i + 2] : 0;
        line += uuchar(a >> 2);
        line += uuchar(static_cast<uint8_t>((a << 4) | (b >> 4)));
        line += uuchar(static_cast<uint8_t>((b << 2) | (c >> 6)));
        line += uuchar(c);
    }
    return line;
}

size_t NXPSerialClass::uudecode(const char* line, uint8_t* buffer, size_t room)
{
    if (line == nullptr || line[0] == '\0') {
        return 0;
    }
    // Both '`' and a space decode to zero, because only the low six bits of each character minus
    // 32 are kept.
    const size_t count = (static_cast<uint8_t>(line[0]) - 32u) & 0x3Fu;
    if (count > room) {
        return 0;
    }
    size_t stored = 0;
    const char* group = line + 1;
    while (stored < count) {
        uint8_t six[4];
        for (size_t i = 0; i < 4; i++) {
            // A line that ends before its stated length gives only the bytes decoded so far; zero
            // bytes makes Read fail.
            if (group[i] == '\0' || group[i] == '\r' || group[i] == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return stored;
            }
            six[i] = static_cast<uint8_t>((static_cast<uint8_t>(group[i]) - 32u) & 0x3Fu);
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>((six[0] << 2) | (six[1] >> 4)),
                                  static_cast<uint8_t>((six[1] << 4) | (six[2] >> 2)),
                                  static_cast<uint8_t>((six[2] << 6) | six[3])};
        // Padding in the last group is dropped, so exactly count bytes are stored when the line is
        // whole.
        for (size_t i = 0; i < 3 && stored < count; i++) {
            buffer[stored++] = bytes[i];
        }
        group += 4;
    }
    return stored;
}
