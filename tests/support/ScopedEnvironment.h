// ScopedEnvironment: environment variables set in the test process, for the children it starts, while the object lives.
#ifndef TESTS_SUPPORT_SCOPEDENVIRONMENT_H
#define TESTS_SUPPORT_SCOPEDENVIRONMENT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Name and value pairs; where a name comes twice the last value wins, as in a shell.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Each variable gets its value back, or is removed again, at destruction.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#endif
