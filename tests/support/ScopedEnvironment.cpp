// ScopedEnvironment: environment variables set in the test process, for the children it starts, while the object lives.
#include "tests/support/ScopedEnvironment.h"

#include <stdlib.h>

ScopedEnvironment::ScopedEnvironment(const Environment& variables)
{
    for (const auto& [name, value] : variables) {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
}

// In reverse, so that a name set twice ends with the value it had before the first.
ScopedEnvironment::~ScopedEnvironment()
{
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
        if (saved->second) {
            setenv(saved->first.c_str(), saved->second->c_str(), 1);
        } else {
            unsetenv(saved->first.c_str());
        }
    }
}
