// UsageOptions: the option words a text names, those the Updater's help text lists and those beyond it, for tests that hold docs and completion to the program.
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

// The options that came after the usage text, which stays as it always was: the manual page and
// the completion name them besides the help's.
inline Options OptionsBeyondTheHelp()
{
    return {"--jobs", "--json"};
}

// Every option of the program: those the help names and those beyond it.
inline Options AllOptions(const std::string& help)
{
    Options all = HelpOptions(help);
    const Options beyond = OptionsBeyondTheHelp();
    all.insert(beyond.begin(), beyond.end());
    return all;
}

#endif
