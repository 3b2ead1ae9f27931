// Preload: the libraries loaded into this process, the LD_PRELOAD list a virtual bus needs, and the run again under it.
#include "sim/common/Preload.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ksim {

namespace {

// Collects the path of every object that dl_iterate_phdr reports for this process at the moment of
// the call. Entries with no name are left out, so only named shared objects count.
std::vector<std::string> _loadedLibraries()
{
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            }
            // Returning 0 lets dl_iterate_phdr go on to the next object; a nonzero value would end
            // the walk early.
            return 0;
        },
        &names);
    return names;
}

} // namespace

// Matches by substring anywhere in the full path. For example, namePart "preload" matches
// "/usr/lib/libx-preload.so.0". A library opened by dlopen before the call counts too.
bool Preload::loaded(const std::string& namePart)
{
    const std::vector<std::string> names = _loadedLibraries();
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.find(namePart) != std::string::npos; });
}

std::string Preload::list(const std::string& library, const std::string& namePart)
{
    std::vector<std::string> entries;
    for (const std::string& name : _loadedLibraries()) {
        // Only ASan and TSan runtimes already in this process are carried over, and they go ahead
        // of the library. The leading "/" keeps a name without a directory from matching.
        if (name.find("/libasan.so") != std::string::npos || name.find("/libtsan.so") != std::string::npos) {
            entries.push_back(name);
        }
    }
    entries.push_back(library);
    if (const char* current = std::getenv("LD_PRELOAD")) {
        const std::string text = current;
        size_t start = 0;
        // The condition is `<=` so that a trailing separator, or an empty variable, still gives
        // one last pass with an empty entry, which is then dropped. For example, "x:" gives "x"
        // and "".
        while (start <= text.size()) {
            // Both colons and spaces end an entry. For example, "a.so b.so:c.so" gives a.so, b.so
            // and c.so.
            size_t end = text.find_first_of(": ", start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string entry = text.substr(start, end - start);
            // An entry is dropped when it is empty (two separators in a row), when it contains
            // namePart (an earlier copy of the library), or when it is already in the list, such
            // as the sanitizer runtime. For example, "/s/libasan.so.8:/old/libvbus.so:/y/z.so"
            // with namePart "libvbus" gives the sanitizer, the library, then /y/z.so.
            const bool known = entry.empty() || entry.find(namePart) != std::string::npos
                               || std::find(entries.begin(), entries.end(), entry) != entries.end();
            if (!known) {
                entries.push_back(entry);
            }
            start = end + 1;
        }
    }
    std::string joined;
    for (const std::string& entry : entries) {
        // Entries are joined with colons. The empty check means there is no leading colon.
        joined += (joined.empty() ? "" : ":") + entry;
    }
    return joined;
}

void Preload::enter(char** argv, const std::string& library, const std::string& namePart, const char* reexecMark,
                    const char* what)
{
    // When the library is already loaded, the mark is removed so that programs this process starts
    // later do not inherit it and take their own first run for a failed rerun.
    if (loaded(namePart)) {
        unsetenv(reexecMark);
        return;
    }
    // Only the rerun below sets the mark. Seeing it without the library loaded means the rerun did
    // not load it, so the process exits rather than exec again without end.
    if (std::getenv(reexecMark) != nullptr) {
        const char* preload = std::getenv("LD_PRELOAD");
        std::fprintf(stderr, "%s: %s did not load (LD_PRELOAD=%s)\n", argv[0], what, preload != nullptr ? preload : "");
        std::exit(1);
    }
    setenv("LD_PRELOAD", list(library, namePart).c_str(), 1);
    setenv(reexecMark, "1", 1);
    // /proc/self/exe reruns this same binary even when argv[0] is not a path. The new process gets
    // the environment just set. execv returns only when it fails.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: cannot run again under %s\n", argv[0], what);
    std::exit(1);
}

} // namespace ksim
