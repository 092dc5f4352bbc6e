/*
 * Turns an error status into a whole answer: one short line of plain text, with no download
 * header.
 */
#include "web/answer.h"

#include <string_view>

namespace tsn::web {

namespace {
constexpr std::string_view TEXT = "text/plain; charset=utf-8";
}

answer error_answer(int status) {
    std::string text;
    switch (status) {
        case 400: text = "bad request"; break;
        case 401: text = "a bearer token is required"; break;
        case 404: text = "not found"; break;
        case 405: text = "only GET and HEAD"; break;
        case 431: text = "request header too large"; break;
        case 503: text = "not available in this build"; break;
        // Only the text falls back here: a status without a case, say 418, still goes out under
        // its own number.
        default: text = "internal error"; break;
    }
    return {status, std::string(TEXT), text + "\n", {}};
}

}  // namespace tsn::web
