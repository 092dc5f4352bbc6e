// Connection worker of this build: the upload session is not served yet.
// The worker drains what the node sends until the node closes the
// connection or nothing arrives for the socket's read time-out (8 s, set by
// the listener), then does a worker's end duties.
#include "device/read_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/clock.h"
#include "core/fatal.h"

namespace tsn {

void read_socket(int fd, const std::string& /*address*/, decoder_list& /*decoders*/,
                 const std::string& /*predecessor*/) {
    try {
        std::array<char, BUFSIZE> buf{};
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;  // closed by the peer, read time-out or error
        }
    } catch (...) {
        my_raise(std::current_exception(), "read_socket");
    }
    ::close(fd);
    _LAST_TCP_END = now();
}

}  // namespace tsn
