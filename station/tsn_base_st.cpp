// tsn_base: the base station program. So far it only checks that the filter
// library loads; the station runtime (listener, console, configuration) is
// not part of this build yet.
#include <cstdio>
#include <exception>

#include "measure/sigfilt_binding.h"

int main() {
    try {
        tsn::load_filter_library();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "!! %s\n", e.what());
        return 1;
    }
    std::puts("tsn_base 3.0.4: filter library loaded; the station runtime is not built yet.");
    return 0;
}
