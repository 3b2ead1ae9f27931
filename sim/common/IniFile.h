// IniFile: the INI dialect of the virtual hardware's config files, read into sections of keys that remember their lines, with errors that name the file and line.
#ifndef SIM_COMMON_INIFILE_H
#define SIM_COMMON_INIFILE_H

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ksim {

// A configuration that cannot be used; the text names the file, line and key, or the flag.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IniEntry {
    std::string key;
    std::string value;
    int line = 0;
};

struct IniSection {
    std::string name; // without its brackets
    int line = 0;     // of the [NAME] line
    std::vector<IniEntry> entries;
};

// "[NAME]" starts a section; "KEY = VALUE" lines belong to the section above them; blank lines
// and lines whose first character is # or ; are passed over; blanks around a line, a key or a
// value do not count. Lines are cut at line feeds, so a file from Windows reads the same. The
// whole text is read before its readers look at any value, so a line that is not INI is refused
// even where a bad value comes before it.
class IniFile {
public:
    struct Rules {
        std::vector<std::string> sections;                      // the section names a file may use
        std::function<bool(const std::string& key)> repeatable; // keys a section may give more than once
    };

    // ConfigError "ORIGIN:LINE: ..." for a line that is neither a section nor KEY = VALUE, a
    // section the rules do not know, a key before any section, or a key given twice in a section.
    static IniFile parse(const std::string& text, const std::string& origin, const Rules& rules);
    // The file read as parse() reads text; ConfigError "PATH: cannot be read" when it cannot be.
    static IniFile read(const std::string& path, const Rules& rules);

    const std::vector<IniSection>& sections() const { return sections_; }

    // Throw ConfigError naming the origin, and the line when one is given.
    [[noreturn]] void fail(int line, const std::string& what) const;
    [[noreturn]] void fail(const std::string& what) const;

private:
    explicit IniFile(std::string origin) : origin_(std::move(origin)) {}

    // Adds one trimmed, non-empty line that is not a comment.
    void take(const std::string& line, int number, const Rules& rules);

    std::string origin_;
    std::vector<IniSection> sections_;
    std::set<std::string> keys_; // given in the last section so far
};

} // namespace ksim

#endif
