// Preload: puts a program of this build under a preloaded library (a virtual bus's interposer), with the sanitizer runtime first when the build has one.
#ifndef SIM_COMMON_PRELOAD_H
#define SIM_COMMON_PRELOAD_H

#include <string>

namespace ksim {

class Preload {
public:
    // True when a library whose file name contains namePart is loaded into this process.
    static bool loaded(const std::string& namePart);

    // The LD_PRELOAD value for the library: the sanitizer runtime this process runs with (it
    // must come first), the library, then what LD_PRELOAD held already (without an earlier copy
    // of the library).
    static std::string list(const std::string& library, const std::string& namePart);

    // Returns at once when the library is loaded; otherwise runs this executable again (same
    // arguments) with LD_PRELOAD set as list() gives it, and never returns. reexecMark names an
    // environment variable set for that second run only, so a library that will not load ends
    // the process with a message naming `what` instead of starting a loop.
    static void enter(char** argv, const std::string& library, const std::string& namePart, const char* reexecMark,
                      const char* what);
};

} // namespace ksim

#endif
