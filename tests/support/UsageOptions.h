// UsageOptions: the option words a text names, and those the Updater's help text lists, for tests that hold docs and completion to the program.
#ifndef TESTS_SUPPORT_USAGEOPTIONS_H
#define TESTS_SUPPORT_USAGEOPTIONS_H

#include <regex>
#include <set>
#include <sstream>
#include <string>

using Options = std::set<std::string>;

// Words such as -D, -OVERRIDE or --help standing alone in a text.
inline Options OptionWords(const std::string& text)
{
    static const std::regex word(R"((?:^|\s)(--?[A-Za-z]+)(?=\s|$))");
    Options found;
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

// The help text names an option at the start of an indented line, before the " - " that opens
// its description ("     -i <tessmark_directory>  - The ...", "    -H -h or --help for ...").
// Sample lines start at the margin and are not options of their own.
inline Options HelpOptions(const std::string& help)
{
    Options found;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, std::regex(R"(^\s+-)"))) {
            continue;
        }
        const Options named = OptionWords(line.substr(0, line.find(" - ")));
        found.insert(named.begin(), named.end());
    }
    return found;
}

#endif
