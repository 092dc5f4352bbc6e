// The density pictures in a build without them (Windows: Debian ships no
// libpng for MinGW-w64): every request is answered 503.
#include "web/density_route.h"

namespace tsn::web {

density_reply density_png(station&, std::string_view, std::string_view) { return {503, {}}; }

}  // namespace tsn::web
