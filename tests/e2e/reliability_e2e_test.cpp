// Faults of a site PC that the real station survives: the application
// folder (a network share) goes away while time requests and uploads
// arrive, and comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "sim_run.h"

namespace tsn::testing {
namespace {

constexpr double T0 = T0_TOKYO;

// A datagram of `size` bytes to the station's time service.
void send_stray_datagram(std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(14665);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string bytes(size, 'x');
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(size));
    ::close(fd);
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class reliability_run : public upload_run {
protected:
    std::string upload_at(const std::string& id, const std::string& tag, double sample) {
        const std::size_t from = mark();
        const auto r = upload("--id " + id + " --state regular --sample-time " + std::to_string(sample));
        EXPECT_EQ(r.code, 0) << r.text;
        return r.code == 0 ? wait_upload_end(tag, id, from) : std::string();
    }
    static std::string name_of(double sample) { return local_text(sample, "%Y%m%d%H%M%S") + ".csv"; }
};

TEST_F(reliability_run, application_folder_gone_and_back_while_nodes_report) {
    start_station("FILE_TYPE, summary_csv\nDATA_SYNC, on\nSCHED30, disable\n", 2);
    const double s1 = T0 + 1900, s2 = T0 + 3700, s3 = T0 + 5500;
    ASSERT_FALSE(upload_at("SIM0001", "sim-1", s1).empty()) << p_->output();
    ASSERT_TRUE(fs::exists(app_ / "sim-1" / name_of(s1)));

    // The share drops.
    const fs::path away = dir_ / "share-unmounted";
    fs::rename(app_, away);
    const std::size_t from = mark();
    send_stray_datagram(5);
    ASSERT_TRUE(p_->wait_for("UDP: invalid data length 5", 20.0, from)) << p_->output();
    const std::string second = upload_at("SIM0002", "sim-2", s2);
    const std::string third = upload_at("SIM0001", "sim-1", s3);
    for (const std::string* shown : {&second, &third}) {
        ASSERT_FALSE(shown->empty()) << p_->output();
        EXPECT_NE(shown->find("Failed to copy file to"), std::string::npos) << *shown;
        EXPECT_EQ(shown->find("Data not saved"), std::string::npos) << *shown;
    }
    ASSERT_TRUE(p_->wait_for("Event log: ", 20.0, from)) << p_->output();
    const std::string during = p_->output().substr(from);
    EXPECT_EQ(count_of(during, "Event log: "), 1U) << during;
    EXPECT_EQ(count_of(during, "Copy in the application folder: "), 1U) << during;
    EXPECT_EQ(during.find("Internal Error"), std::string::npos) << during;
    EXPECT_FALSE(fs::exists(app_)) << "the station made the vanished share anew on the local disk";
    EXPECT_TRUE(fs::exists(root_ / "data" / "sim-2" / name_of(s2)));
    EXPECT_TRUE(fs::exists(root_ / "data" / "sim-1" / name_of(s3)));

    // The share is back: data management fills in the copies that are missing
    // once the station has been idle for a while.
    fs::rename(away, app_);
    ASSERT_TRUE(p_->wait_for("Data Management complete", 60.0, from)) << p_->output();
    EXPECT_TRUE(fs::exists(app_ / "sim-2" / name_of(s2)));
    EXPECT_TRUE(fs::exists(app_ / "sim-1" / name_of(s3)));
    EXPECT_TRUE(fs::exists(app_ / "sim-1" / name_of(s1)));

    // The entries made while the share was away are in the event log, in order.
    stop_station();
    const std::string log = evtlog();
    const auto stray = log.find("UDP: invalid data length 5");
    const auto stop = log.find("Caught 'SIGTERM'");
    EXPECT_NE(stray, std::string::npos) << log;
    EXPECT_NE(stop, std::string::npos) << log;
    EXPECT_LT(stray, stop) << log;
}

}  // namespace
}  // namespace tsn::testing
