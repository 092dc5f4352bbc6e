// The web service's start from the configuration in force.
#include <exception>

#include "common/file_error.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "core/file_faults.h"
#include "core/outbox.h"
#include "core/station.h"
#include "platform/files.h"
#include "web/http_service.h"

namespace tsn::web {

namespace {

// The token: the token file's first line without blanks around it. Throws
// when the file cannot be read or holds no token.
std::string read_token(station& stn, const std::filesystem::path& file) {
    // Only the first line counts. Without a line break find_first_of gives npos and substr takes
    // the whole file; cutting at '\r' as well as '\n' keeps a CRLF ending out of the token.
    const std::string bytes = read_file_bytes(stn.fs, file);
    const std::string token(trim(std::string_view(bytes).substr(0, bytes.find_first_of("\r\n"))));
    if (token.empty()) throw std::runtime_error("the token file " + platform::path_text(file) + " holds no token");
    return token;
}

// The same text goes to the log plain and to the console painted in the tone.
void note(station& stn, tone t, const std::string& text) {
    put_log(stn, text);
    prt_spooler(stn, stn.style.paint(t, text));
}

}  // namespace

// Null has three causes: no configuration, no listen address, or a failed start. Only the last is
// reported, and no std::exception leaves the try block, so the caller can go on without the
// service.
std::unique_ptr<http_service> start_http_service(station& stn) {
    const auto cnf = stn.cnf();
    if (!cnf) return nullptr;
    const std::optional<listen_address> at = cnf->aprt().get_http_listen();
    if (!at) return nullptr;
    const std::string where = at->host + ":" + std::to_string(at->port);
    try {
        // An empty path means that no token is asked for; a path whose file cannot be read or
        // holds no token fails the start instead of opening the service without one.
        const std::filesystem::path token_file = cnf->aprt().http_token_path();
        std::string token = token_file.empty() ? std::string() : read_token(stn, token_file);
        auto service = std::make_unique<http_service>(stn, at->host, at->port, std::move(token));
        note(stn, tone::grbg,
             "## " + date_time_text(stn.now()) + " Web service on http://" + where + "/" +
                 (token_file.empty() ? "" : " (bearer token required)"));
        return service;
    } catch (const std::exception& e) {
        note(stn, tone::strng, "!! " + date_time_text(stn.now()) + " Web service on " + where +
                                   " not started: " + failure_text(e) + "; the station goes on without it");
        return nullptr;
    }
}

}  // namespace tsn::web
