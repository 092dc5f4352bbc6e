// The answer to one request as the routes make it and the HTTP server
// sends it: status, content type, body and, for a download, the
// Content-Disposition header. No Boost; any thread.
#pragma once

#include <string>

namespace tsn::web {

struct answer {
    int status = 200;
    std::string content_type;
    std::string body;                 // a HEAD request gets the headers of this body without it
    std::string content_disposition;  // the header's value, when not empty (a download)
};

// The plain-text answer of an error status.
answer error_answer(int status);

}  // namespace tsn::web
