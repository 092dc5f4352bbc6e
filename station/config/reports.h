// Report texts of the configuration object: the duration text h_m_s shared
// with the runtime's overdue notices, and the remark that the status report
// gives each node. Pure functions; any thread.
//
// The reports themselves (param_report, config_report, stat_report) are
// members of key_tag_sched (conf_parser.h).
#pragma once

#include <string>

#include "common/console_styles.h"

namespace tsn {

struct lang_texts;

// A duration in the form of the status report and the overdue notices:
// "45s", "1m 15s", "1h  2m  5s" (minutes and seconds right-aligned in three
// characters). The fraction of a second is cut off; the choice between the
// three forms uses the value before cutting. Meant for durations that are
// not negative.
std::string h_m_s(double seconds);

// The remark column of one status line, d being the report time minus the
// node's next wake-up in seconds: the time remaining while d < 0, "Soon"
// (m008a) below 60 s, otherwise "<h_m_s> overdue" (m008b) with a mark of
// "", "!", "!!" or "!!!" by lateness. The overdue remark is painted in the
// warning tone of style (PLAIN_STYLES for the file form).
struct stat_remark {
    std::string text;
    bool bad = false;  // more than 60 s late
};
stat_remark remark_for_overdue(const lang_texts& tx, double d, const console_styles& style);

}  // namespace tsn
