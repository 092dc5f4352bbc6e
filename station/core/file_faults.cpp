#include "core/file_faults.h"

#include <mutex>
#include <set>
#include <system_error>

#include "core/console.h"
#include "core/evt_log.h"
#include "core/spooler.h"

namespace tsn {

namespace {

std::mutex faults_lock;              // guards FAILING
std::set<std::string, std::less<>> FAILING;  // kinds whose last write failed

void announce(std::string_view kind, std::string_view mark, const std::string& body, std::string_view style) {
    prt_spooler(std::string(style) + std::string(mark) + " " + now_text() + " " + body + std::string(con::esc_norm));
    // The event log cannot record its own faults; it keeps its entries and
    // writes them once it can (see evt_log.h).
    if (kind != EVENT_LOG_FILE) put_log(body);
}

}  // namespace

bool is_environment_failure(const std::exception& e) noexcept {
    return dynamic_cast<const std::system_error*>(&e) != nullptr;
}

void file_fault(std::string_view kind, const std::exception& e) { file_fault(kind, std::string_view(e.what())); }

void file_fault(std::string_view kind, std::string_view what) {
    {
        const std::lock_guard<std::mutex> hold(faults_lock);
        if (!FAILING.emplace(kind).second) return;
    }
    announce(kind, "!!", std::string(kind) + ": " + std::string(what) + "; the station goes on and tries again",
             con::esc_strng);
}

void file_ok(std::string_view kind) {
    {
        const std::lock_guard<std::mutex> hold(faults_lock);
        const auto it = FAILING.find(kind);
        if (it == FAILING.end()) return;
        FAILING.erase(it);
    }
    announce(kind, "##", std::string(kind) + ": works again", con::esc_grbg);
}

bool file_failing(std::string_view kind) {
    const std::lock_guard<std::mutex> hold(faults_lock);
    return FAILING.find(kind) != FAILING.end();
}

void reset_file_faults() {
    const std::lock_guard<std::mutex> hold(faults_lock);
    FAILING.clear();
}

}  // namespace tsn
