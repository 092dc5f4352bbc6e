/*
 * Implements the shared queue and tables with which the station's threads hand over work and track
 * nodes, nonces, workers and sockets. Each object locks its own mutex on entry, so single calls
 * are atomic, but an answer from empty(), size() or alive() may be out of date once it returns.
 * Times are passed in by the caller, except in the worker registry, which reads the steady clock
 * itself. Expiry is judged when a table is asked, not by a timer, so stale entries can stay until
 * a later call removes them.
 */
#include "core/state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/app_params.h"
#include "platform/threads.h"

namespace tsn {

std::filesystem::path tsrn_root_path() { return TSRN_ROOT; }
std::filesystem::path DATA_DIR() { return tsrn_root_path() / "data"; }
std::filesystem::path REBOOT_FILE() { return tsrn_root_path() / "reboot"; }
std::filesystem::path RELOAD_FILE() { return tsrn_root_path() / "reload"; }

// ---- text_queue --------------------------------------------------------------

void text_queue::refuse(std::size_t n, double t) {
    // Refusals in a row share one notice, which keeps the time of the first. With capacity 2 and
    // a, b queued, refusing c at t=5 and d at t=6 leaves a, b and one notice with dropped 2 and t
    // 5. Once a is taken and e is queued, the next refusal starts a new notice after e.
    if (!q_.empty() && q_.back().dropped > 0) {
        q_.back().dropped += n;
    } else {
        q_.push_back({std::string(), t, n});
    }
}

bool text_queue::put(std::string text, double t) {
    std::lock_guard g(lock_);
    if (texts_ >= capacity_) {
        refuse(1, t);
        return false;
    }
    q_.push_back({std::move(text), t, 0});
    ++texts_;
    return true;
}

bool text_queue::put(std::vector<std::string> texts, double t) {
    std::lock_guard g(lock_);
    if (texts.empty()) return true;
    // texts_ never exceeds capacity_, so this unsigned subtraction cannot wrap. With capacity 5
    // and 3 texts held, a batch of 3 is refused whole and counted as 3, although a single text
    // would still fit.
    if (capacity_ - texts_ < texts.size()) {
        refuse(texts.size(), t);
        return false;
    }
    for (auto& text : texts) q_.push_back({std::move(text), t, 0});
    texts_ += texts.size();
    return true;
}

// When only drop notices are queued, they are discarded and nullopt is returned, so the queue is
// left empty.
std::optional<std::string> text_queue::take() {
    std::lock_guard g(lock_);
    while (!q_.empty() && q_.front().dropped > 0) q_.pop_front();
    if (q_.empty()) return std::nullopt;
    std::string text = std::move(q_.front().text);
    q_.pop_front();
    --texts_;
    return text;
}

std::optional<queued_text> text_queue::take_item() {
    std::lock_guard g(lock_);
    if (q_.empty()) return std::nullopt;
    queued_text item = std::move(q_.front());
    q_.pop_front();
    // texts_ counts texts alone; lowering it for a notice would let the queue exceed its capacity,
    // or wrap the count at zero.
    if (item.dropped == 0) --texts_;
    return item;
}

std::size_t text_queue::take_batch(std::vector<queued_text>& out, std::size_t max) {
    std::lock_guard g(lock_);
    // The limit applies to items, not texts: with max 3 and a, notice, b, c queued, the batch is
    // a, notice, b, and texts_ drops by 2.
    const std::size_t n = std::min(max, q_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (q_.front().dropped == 0) --texts_;
        out.push_back(std::move(q_.front()));
        q_.pop_front();
    }
    return n;
}

bool text_queue::empty() const {
    std::lock_guard g(lock_);
    return q_.empty();
}

std::size_t text_queue::size() const {
    std::lock_guard g(lock_);
    return q_.size();
}

void text_queue::clear() {
    std::lock_guard g(lock_);
    q_.clear();
    texts_ = 0;
}

// ---- udp_tcp_stat_table ----------------------------------------------------------

void udp_tcp_stat_table::mark(const std::string& id, double t) {
    std::lock_guard g(lock_);
    entries_.try_emplace(id, entry{t, std::nullopt});
}

bool udp_tcp_stat_table::connected(const std::string& id, double t) {
    std::lock_guard g(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // A repeated call moves the time forward, and the MARK_STALE period starts anew from it.
    it->second.connected = t;
    return true;
}

void udp_tcp_stat_table::unmark(const std::string& id) {
    std::lock_guard g(lock_);
    entries_.erase(id);
}

mark_hold udp_tcp_stat_table::holding(double t) const {
    std::lock_guard g(lock_);
    mark_hold h;
    for (const auto& [id, e] : entries_) {
        // A connected mark is judged by its connection time alone. At t=100, an unconnected mark
        // requested at 85 is waiting (15 < 20), one requested at 75 holds nothing, and one
        // requested at 75 but connected at 90 counts as connected.
        if (e.connected) {
            if (t - *e.connected < MARK_STALE) ++h.connected;
        } else if (t - e.requested < MARK_CONNECT_WAIT) {
            ++h.waiting;
        }
    }
    return h;
}

bool udp_tcp_stat_table::empty() const {
    std::lock_guard g(lock_);
    return entries_.empty();
}

std::size_t udp_tcp_stat_table::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

bool udp_tcp_stat_table::contains(const std::string& id) const {
    std::lock_guard g(lock_);
    return entries_.count(id) != 0;
}

std::size_t udp_tcp_stat_table::drop_older_than(double t_limit) {
    std::lock_guard g(lock_);
    // The connection time replaces the request time where there is one: requested at 100 and
    // connected at 110, a mark survives a limit of 105.
    return std::erase_if(entries_,
                         [t_limit](const auto& e) { return e.second.connected.value_or(e.second.requested) < t_limit; });
}

void udp_tcp_stat_table::clear() {
    std::lock_guard g(lock_);
    entries_.clear();
}

// ---- issued_nonces ----------------------------------------------------------------

namespace {
std::uint32_t nonce_key(const nonce_bytes& n) {
    std::uint32_t k = 0;
    // Fills all four bytes of k in the machine's own byte order, which is enough for a key
    // compared only within this process.
    std::memcpy(&k, n.data(), n.size());
    return k;
}
}  // namespace

void issued_nonces::issue(const nonce_bytes& nonce) {
    std::lock_guard g(lock_);
    // A count rather than a flag, since two connections may hold equal nonces; the nonce starts to
    // linger only when the last lets go.
    ++entries_[nonce_key(nonce)].open;
}

void issued_nonces::retire(const nonce_bytes& nonce, double t) {
    std::lock_guard g(lock_);
    const std::uint32_t k = nonce_key(nonce);
    const auto it = entries_.find(k);
    if (it == entries_.end() || it->second.open == 0) return;
    if (--it->second.open == 0) {
        it->second.retired = t;
        retired_.emplace_back(t, k);
    }
    prune(t);
}

bool issued_nonces::live(const nonce_bytes& nonce, double t) const {
    std::lock_guard g(lock_);
    const auto it = entries_.find(nonce_key(nonce));
    if (it == entries_.end()) return false;
    // A nonce retired at 50 is still live at 59.9 and no longer at 60. prune uses the opposite
    // comparison, so it never erases an entry this test would still accept.
    return it->second.open > 0 || t - it->second.retired < NONCE_LINGER;
}

std::size_t issued_nonces::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

// Stops at the first record still lingering, which relies on retirement times not running
// backwards. Only retire calls this, so expired entries remain counted in size() until the next
// retirement.
void issued_nonces::prune(double t) {
    while (!retired_.empty() && t - retired_.front().first >= NONCE_LINGER) {
        // Copied by value, because pop_front destroys the record.
        const auto [when, k] = retired_.front();
        retired_.pop_front();
        const auto it = entries_.find(k);
        // Issued again since, or retired again later: that later entry decides.
        if (it != entries_.end() && it->second.open == 0 && it->second.retired == when) entries_.erase(it);
    }
}

// ---- thread names ----------------------------------------------------------------

namespace {
// Each thread has its own copy, so one that never set a name also reports "main".
thread_local std::string thread_name = "main";
}

const std::string& this_thread_name() { return thread_name; }

void set_this_thread_name(const std::string& name) {
    thread_name = name;
    platform::name_this_thread(name);
}

void worker_registry::add(const std::string& name, clock::time_point deadline) {
    std::lock_guard g(lock_);
    auto& slot = names_[name];
    // operator[] leaves a null pointer for a new name; a name already live keeps its slot, so
    // those waiting on it see the added deadline.
    if (!slot) slot = std::make_shared<name_slot>();
    slot->deadlines.push_back(deadline);
    ++count_;
}

void worker_registry::remove(const std::string& name) {
    std::shared_ptr<name_slot> ended;
    {
        std::lock_guard g(lock_);
        const auto it = names_.find(name);
        if (it == names_.end()) return;
        it->second->deadlines.pop_back();
        --count_;
        if (!it->second->deadlines.empty()) return;
        // Keeps the slot alive for the notify after the lock is released. A worker added later
        // under this name gets a fresh slot, while earlier waiters still see the old one empty and
        // return.
        ended = std::move(it->second);
        names_.erase(it);
    }
    ended->gone.notify_all();  // the successor, if one waits
}

void worker_registry::wait_gone(const std::string& name) const {
    std::unique_lock g(lock_);
    const auto it = names_.find(name);
    if (it == names_.end()) return;
    const std::shared_ptr<name_slot> slot = it->second;
    for (;;) {
        if (released_ || slot->deadlines.empty()) return;
        // Recomputed after every wake-up, as deadlines may have changed meanwhile; this also
        // absorbs spurious wake-ups.
        const clock::time_point latest = *std::max_element(slot->deadlines.begin(), slot->deadlines.end());
        if (latest == clock::time_point::max()) {
            slot->gone.wait(g);
        } else if (clock::now() >= latest) {
            return;
        } else {
            slot->gone.wait_until(g, latest);
        }
    }
}

void worker_registry::release_waits() {
    std::vector<std::shared_ptr<name_slot>> slots;
    {
        std::lock_guard g(lock_);
        // Set under the lock, so a waiter either sees it before sleeping or is already asleep when
        // the notify comes.
        released_ = true;
        for (const auto& [name, slot] : names_) slots.push_back(slot);
    }
    for (const auto& slot : slots) slot->gone.notify_all();
}

bool worker_registry::alive(const std::string& name) const {
    std::lock_guard g(lock_);
    return names_.count(name) != 0;
}

std::size_t worker_registry::count() const {
    std::lock_guard g(lock_);
    return count_;
}


// ---- socket_list ---------------------------------------------------------------------

void socket_list::add(platform::socket_handle s) {
    std::lock_guard g(lock_);
    sockets_.insert(s);
}

void socket_list::remove(platform::socket_handle s) {
    std::lock_guard g(lock_);
    sockets_.erase(s);
}

void socket_list::shutdown_all() const {
    std::lock_guard g(lock_);
    // remove() blocks until this loop ends, so a worker that removes its socket first cannot close
    // it midway.
    for (const platform::socket_handle s : sockets_) platform::shutdown_socket(s);
}

std::size_t socket_list::size() const {
    std::lock_guard g(lock_);
    return sockets_.size();
}


}  // namespace tsn
