// IniFile: the line reader of the INI dialect and the rules it checks as it goes.
#include "sim/common/IniFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/common/Text.h"

namespace ksim {

namespace {

// "[a]", "[a] and [b]", "[a], [b] and [c]"; `last` joins the last two.
std::string _sectionList(const std::vector<std::string>& names, const std::string& last)
{
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // With {"a","b","c"} and "and", i=1 adds ", " and i=2 adds " and ", giving "[a], [b]
            // and [c]".
            list += i + 1 == names.size() ? " " + last + " " : ", ";
        }
        list += "[" + names[i] + "]";
    }
    return list;
}

} // namespace

IniFile IniFile::parse(const std::string& text, const std::string& origin, const Rules& rules)
{
    IniFile file(origin);
    std::istringstream lines(text);
    std::string line;
    // Every line is counted, blank and comment lines included, so error messages name the file's
    // real line numbers.
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        line = trim(line);
        // The comment test runs after trimming, so an indented # or ; line is still passed over.
        if (!line.empty() && line[0] != '#' && line[0] != ';') {
            file.take(line, number, rules);
        }
    }
    return file;
}

IniFile IniFile::read(const std::string& path, const Rules& rules)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigError(path + ": cannot be read");
    }
    std::ostringstream text;
    // Only a failure to open is reported. The whole file is then parsed as text.
    text << in.rdbuf();
    return parse(text.str(), path, rules);
}

void IniFile::take(const std::string& line, int number, const Rules& rules)
{
    if (line[0] == '[') {
        // A line without its closing bracket gets an empty name, which is then checked against the
        // rules like any other name.
        const std::string name = line.size() >= 2 && line.back() == ']' ? line.substr(1, line.size() - 2) : "";
        if (std::find(rules.sections.begin(), rules.sections.end(), name) == rules.sections.end()) {
            fail(number, "unknown section " + line + " (only " + _sectionList(rules.sections, "and") + " are known)");
        }
        // A section name may occur again; each occurrence becomes its own IniSection, and clearing
        // keys_ limits the duplicate check to the current occurrence.
        sections_.push_back(IniSection{name, number, {}});
        keys_.clear();
        return;
    }
    // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        fail(number, "expected KEY = VALUE: '" + line + "'");
    }
    IniEntry entry{trim(line.substr(0, equals)), trim(line.substr(equals + 1)), number};
    if (sections_.empty()) {
        fail(number, entry.key + ": outside a " + _sectionList(rules.sections, "or") + " section");
    }
    // The key is recorded first. A repeat passes only when a repeatable function is set and
    // returns true for the key; with no function, every key must be unique.
    if (!keys_.insert(entry.key).second && !(rules.repeatable && rules.repeatable(entry.key))) {
        fail(number, entry.key + ": given twice in one section");
    }
    sections_.back().entries.push_back(std::move(entry));
}

void IniFile::fail(int line, const std::string& what) const
{
    throw ConfigError(origin_ + ":" + std::to_string(line) + ": " + what);
}

void IniFile::fail(const std::string& what) const
{
    throw ConfigError(origin_ + ": " + what);
}

} // namespace ksim
