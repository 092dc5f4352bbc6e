// Open descriptors: the station's own limit, and one descriptor kept in
// reserve for the moment the limit is reached.
//
// Every node connection holds a descriptor from its accept until its worker
// ends, so a fleet waking at one slot needs many at once: start-up raises the
// soft limit of open descriptors to the hard limit. When the listener still
// runs out (accept fails with EMFILE or ENFILE), nothing could open a file,
// not even the event log to say so: the spare descriptor is given back for
// the report and taken again afterwards.
//
// Threads: main thread (start-up and listener).
#pragma once

#include <cstdint>

namespace tsn {

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
// limit (Windows: the C runtime's limit to its largest). Returns the limit in
// force afterwards (unchanged when it could not be raised); 0 when the limit
// cannot be read.
std::uint64_t raise_open_file_limit() noexcept;

// One descriptor (of the null device) held in reserve.
class spare_descriptor {
public:
    // Takes the reserve at once (held() tells whether that worked).
    spare_descriptor() noexcept { take(); }
    ~spare_descriptor() { release(); }
    spare_descriptor(const spare_descriptor&) = delete;
    spare_descriptor& operator=(const spare_descriptor&) = delete;

    bool held() const noexcept { return fd_ >= 0; }
    // Closes the reserve, so that the next open of this process succeeds.
    void release() noexcept;
    // Takes the reserve again when it is not held; false when no descriptor
    // could be had (try again later).
    bool take() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tsn
