/*
 * Keeps a set of the kinds of files now failing and reports only changes to it. file_fault adds a
 * kind and file_ok takes it out; the call that really changes the set announces it, after the lock
 * is released. Three failed writes and then a good one thus give two console lines.
 */
#include "core/file_faults.h"

#include <mutex>
#include <system_error>

#include "common/file_error.h"
#include "core/outbox.h"

namespace tsn {

namespace {

void announce(station& stn, std::string_view kind, std::string_view mark, const std::string& body,
              tone style) {
    prt_spooler(stn, stn.style.paint(style, std::string(mark) + " " + now_text(stn) + " " + body));
    // The event log cannot record its own faults; it keeps its entries and
    // writes them once it can (see evt_log.h).
    if (kind != EVENT_LOG_FILE) put_log(stn, body);
}

}  // namespace

bool is_environment_failure(const std::exception& e) noexcept {
    // The pointer form of the cast yields null for another type instead of throwing, which
    // noexcept relies on.
    return dynamic_cast<const std::system_error*>(&e) != nullptr;
}

void file_fault(station& stn, std::string_view kind, const std::exception& e) {
    file_fault(stn, kind, std::string_view(failure_text(e)));
}

void file_fault(station& stn, std::string_view kind, std::string_view what) {
    {
        const std::lock_guard<std::mutex> hold(stn.faults.lock);
        // emplace reports false for a kind already in the set, so when two threads fail at once
        // just one goes on to announce.
        if (!stn.faults.failing.emplace(kind).second) return;
    }
    announce(stn, kind, "!!", std::string(kind) + ": " + std::string(what) + "; the station goes on and tries again",
             tone::strng);
}

void file_ok(station& stn, std::string_view kind) {
    {
        const std::lock_guard<std::mutex> hold(stn.faults.lock);
        const auto it = stn.faults.failing.find(kind);
        if (it == stn.faults.failing.end()) return;
        stn.faults.failing.erase(it);
    }
    announce(stn, kind, "##", std::string(kind) + ": works again", tone::grbg);
}

bool file_failing(station& stn, std::string_view kind) {
    const std::lock_guard<std::mutex> hold(stn.faults.lock);
    return stn.faults.failing.find(kind) != stn.faults.failing.end();
}

}  // namespace tsn
