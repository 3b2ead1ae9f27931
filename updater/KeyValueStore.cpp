// KeyValueStore: parsing, formatting and time-stamping of settings files.
#include "updater/KeyValueStore.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "Kestrelon2/common/aDirectory.h"
#include "Kestrelon2/unix/unix_file.h"
#include "app/Log.h"

// Lines shorter than this, line end included, cannot hold a key, "=" and a value.
static constexpr size_t _MIN_LINE_LENGTH = 3;

// White space as the C locale has it; a plain test, since the classification functions are
// undefined for the negative chars a hand-edited file can hold.
static bool _is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static std::string_view _trim_end(std::string_view text)
{
    while (!text.empty() && _is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

static std::string_view _trim_start(std::string_view text)
{
    while (!text.empty() && _is_blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

static std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));

static std::string _format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(static_cast<size_t>(length));
    }
    va_end(arguments);
    return text;
}

// The local time as ctime writes it, without its line end: "Thu Oct 16 09:05:01 2025". Built
// here rather than by ctime, which shares one buffer among all callers.
static std::string _current_time()
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        return "";
    }
    return _format("%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[local.tm_wday], months[local.tm_mon], local.tm_mday,
                   local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
}

// atoi's reading of the value, without its undefined result for numbers beyond int.
static int _to_int(const std::string& text)
{
    const long number = std::strtol(text.c_str(), nullptr, 10);
    if (number > INT_MAX) {
        return INT_MAX;
    }
    if (number < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(number);
}

KeyValueStore::KeyValueStore(const char* file)
{
    if (file != nullptr) {
        Load(file);
    }
}

const char* KeyValueStore::operator[](const char* key) const
{
    if (key == nullptr) {
        return nullptr;
    }
    const auto entry = entries.find(key);
    return entry != entries.end() ? entry->second.c_str() : nullptr;
}

// The numeric getters insert an absent key with an empty value, which the next save writes out.
int KeyValueStore::GetInt(const char* key, int defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = entries[key];
    return value.empty() ? defaultValue : _to_int(value);
}

unsigned KeyValueStore::GetHex(const char* key, unsigned defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = entries[key];
    return value.empty() ? defaultValue : static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = entries[key];
    return value.empty() ? defaultValue : _to_int(value) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue)
{
    if (key == nullptr) {
        return defaultValue;
    }
    const std::string& value = entries[key];
    return value.empty() ? defaultValue : std::strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const
{
    const char* value = (*this)[key];
    if (value != nullptr) {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

// Whether KEY=TEXT makes one line that Load reads back whole.
static bool _fits_one_line(std::string_view key, std::string_view text)
{
    const auto breaks = [](std::string_view part) {
        return part.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
    };
    return !breaks(key) && !breaks(text) && key.size() + text.size() + 2 <= KeyValueStore::MAX_LINE_LENGTH;
}

bool KeyValueStore::SetText(const char* key, const std::string& text)
{
    if (key == nullptr) {
        return false;
    }
    if (!_fits_one_line(key, text)) {
        Log::log(DEBUG_Attributes, "Attibutes: the value of '%.64s' cannot be written as one line, not stored\n", key);
        return false;
    }
    std::string& value = entries[key];
    if (value != text) {
        modified = true;
        value = text;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, int value)
{
    return SetText(key, _format("%d", value));
}

bool KeyValueStore::Add(const char* key, double value)
{
    return SetText(key, _format("%f", value));
}

bool KeyValueStore::Add(const char* key, const char* value)
{
    return value != nullptr && SetText(key, value);
}

bool KeyValueStore::Add(const char* key, const std::string& value)
{
    return SetText(key, value);
}

bool KeyValueStore::AddHex(const char* key, unsigned value)
{
    return SetText(key, _format("0x%08X", value));
}

bool KeyValueStore::Add(const KeyValueStore& other)
{
    if (!other.entries.empty()) {
        modified = true;
    }
    for (const auto& [key, value] : other.entries) {
        entries[key] = value;
    }
    return true;
}

bool KeyValueStore::Clear()
{
    entries.clear();
    modified = true;
    return true;
}

const std::string& KeyValueStore::Problem() const
{
    return problem;
}

// Why a settings file could not be had, in words for the user.
static std::string _read_problem(const std::string& name, aErr err, int error)
{
    if (err == aErrMode) {
        return "The settings file " + name + " is not a regular file";
    }
    if (err == aErrSize) {
        return "The settings file " + name + " is larger than any settings file";
    }
    return "The settings file " + name + " cannot be read (" + strerror(error) + ")";
}

// The whole file as text. aErrNotFound when there is none; aErrMode, aErrPermission, aErrSize
// or aErrIO when it is there but cannot be had, with errno set.
static aErr _read_file(const std::string& name, std::string& text)
{
    aFile* input = nullptr;
    const aErr opened = aFile_OpenRegular(name.c_str(), false, &input);
    if (opened != aErrNone) {
        return opened;
    }
    size_t size = 0;
    aErr result = aFile_GetSize(input, &size);
    if (result == aErrNone && size > KeyValueStore::MAX_FILE_SIZE) {
        result = aErrSize;
    }
    text.resize(result == aErrNone ? size : 0);
    size_t got = 0;
    while (result == aErrNone && got < size) {
        size_t count = 0;
        result = aFile_Read(input, reinterpret_cast<uint8_t*>(text.data()) + got, size - got, &count);
        got += count;
    }
    aFile_Close(&input);
    // A file that shrank while it was read gave what it held.
    if (result == aErrEOF) {
        text.resize(got);
        result = aErrNone;
    }
    return result;
}

// A line too long for any the store writes is someone else's; it is passed over and reading goes on.
void KeyValueStore::Parse(const std::string& text)
{
    unsigned number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        const std::string_view whole(text.data() + start, end - start);
        start = end;
        number++;
        if (whole.size() > MAX_LINE_LENGTH) {
            Log::log(DEBUG_Attributes, "Attibutes: line %u of '%s' is too long, ignored\n", number, filename.c_str());
            continue;
        }
        if (whole.size() < _MIN_LINE_LENGTH || whole[0] == '#') {
            continue;
        }
        // A zero byte ends the text of a line: the value could not be written back past it.
        const std::string_view line = whole.substr(0, strnlen(whole.data(), whole.size()));
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            Log::log(DEBUG_Attributes, "Attibutes: line %u of '%s' has no '=', ignored\n", number, filename.c_str());
            continue;
        }
        const std::string_view key = _trim_end(_trim_start(line.substr(0, equals)));
        const std::string_view value = _trim_end(_trim_start(line.substr(equals + 1)));
        entries[std::string(key)] = std::string(value);
    }
}

bool KeyValueStore::Load(const char* file)
{
    if (file == nullptr) {
        return false;
    }
    // A copy: the caller may hand in this store's own file name.
    const std::string name = file;
    filename = name;
    unreadable = false;
    problem.clear();
    std::string text;
    aErr result = _read_file(name, text);
    // Created only where nothing is: a file another run makes meanwhile is read instead. One
    // that cannot be created is no error: the store lives on in memory.
    if (result == aErrNotFound) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", name.c_str(), errno);
        Add(KEY_CREATED_TIME, _current_time());
        if (Write(true) || !problem.empty()) {
            problem.clear();
            modified = false;
            return true;
        }
        result = _read_file(name, text);
    }
    modified = false;
    if (result == aErrNotFound) {
        return true;
    }
    if (result != aErrNone) {
        const int error = errno;
        unreadable = true;
        problem = _read_problem(name, result, error);
        Log::log(DEBUG_Attributes, "Attibutes: %s\n", problem.c_str());
        return false;
    }
    problem.clear();
    Parse(text);
    return true;
}

// Writes every entry to `filename`: replacing the file, or only creating it where none is. A
// creation that finds a file leaves `problem` empty; any other failure says why in it.
bool KeyValueStore::Write(bool create)
{
    if (modified) {
        Add(KEY_UPDATED_TIME, _current_time());
    }
    std::string text;
    for (const auto& [key, value] : entries) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const aErr result = create ? aDirectory_CreateFile(filename.c_str(), bytes, text.size())
                               : aDirectory_ReplaceFile(filename.c_str(), bytes, text.size());
    if (result == aErrNone) {
        modified = false;
        problem.clear();
        return true;
    }
    if (result == aErrDuplicate) {
        problem.clear();
        return false;
    }
    const int error = errno;
    if (result == aErrIO) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n", filename.c_str(),
                 error);
    } else {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 filename.c_str(), error);
    }
    problem = "The settings file " + filename + " cannot be written (" + strerror(error) + ")";
    return false;
}

bool KeyValueStore::Save(const char* file)
{
    if (file != nullptr && filename != file) {
        filename = file;
        unreadable = false;
    } else if (filename.empty()) {
        filename = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 filename.c_str());
    }
    if (unreadable) {
        problem = "The settings file " + filename + " could not be read, so it is not written over";
        return false;
    }
    return Write(false);
}
