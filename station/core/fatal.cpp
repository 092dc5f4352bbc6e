/*
 * Turns a caught exception into text, reports it and stops the station, and also consumes control
 * files. my_raise builds one message with error_repr and puts it in both output queues before it
 * asks for the stop. The control-file check stands apart: it works through the file environment
 * alone and touches no station state.
 */
#include "core/fatal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/clock.h"
#include "config/messages.h"
#include "core/outbox.h"
#include "core/state.h"

namespace tsn {

namespace {

std::string demangled(const char* mangled) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free; a name it cannot decode is
    // returned as it came.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string error_repr(const std::exception& e) {
    return demangled(typeid(e).name()) + "('" + e.what() + "')";
}

std::string error_repr(const std::exception_ptr& e) {
    if (!e) return "None";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_repr(ex);
    } catch (...) {
        // A thrown value outside std::exception carries no text, so its type stands alone: throw
        // 42 gives "int()".
        auto* t = abi::__cxa_current_exception_type();
        return (t ? demangled(t->name()) : std::string("unknown")) + "()";
    }
}

void my_raise(station& stn, const std::exception_ptr& e, std::string_view where) {
    const std::string first = stn.tx.base[msg::m0350];
    std::string second = " " + error_repr(e) + " in thread " + this_thread_name() + "\n";
    second += "  raised in " + std::string(where) + " of thread " + this_thread_name();
    prt_spooler(stn, std::vector<std::string>{stn.style.paint(tone::strng, "# " + now_text(stn) + " " + first) + second});
    put_log(stn, first + second);
    // A stop chosen before (a quit, a signal) keeps its code.
    int none = -1;
    stn.EXIT_CODE.compare_exchange_strong(none, EXIT_FATAL);
    sleep_s(stn.MY_RAISE_WAIT);
    stn.stop_station();
    sleep_s(stn.MY_RAISE_WAIT);
}

bool chk_ctrlfile(file_env& env, const std::filesystem::path& path) {
    // A file whose status cannot be read counts as none.
    const auto exists = [&] {
        try {
            return env.stat(path).has_value();
        } catch (const std::filesystem::filesystem_error&) {
            return false;
        }
    };
    if (!exists()) return false;
    int failures = 0;
    while (exists()) {
        try {
            env.remove(path);
            continue;
        } catch (const std::filesystem::filesystem_error&) {
        }
        // The tenth failure returns without a wait, so a file that cannot be removed holds the
        // caller for nine pauses, about 0.9 s. A successful removal goes back to the check
        // instead, so a file created again meanwhile is removed too.
        if (++failures >= 10) return false;
        sleep_s(0.1);
    }
    return true;
}

bool chk_reboot(file_env& env) { return chk_ctrlfile(env, REBOOT_FILE()); }
bool chk_reload(file_env& env) { return chk_ctrlfile(env, RELOAD_FILE()); }

}  // namespace tsn
