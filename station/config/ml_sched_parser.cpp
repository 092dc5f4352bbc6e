// Catalogue of the schedule compiler: the findings written to the schedule
// error list. Position 0 default (English), position 1 Japanese.
#include "config/messages.h"

namespace tsn {
namespace {

// Builds the catalogue for the one call in ml_sched_parser. Each add gives the default text first,
// then the one for "ja"; an add with only the default would bind its key to NO_DEF_TEXT in
// Japanese.
ml_data<sched_msgs> make_ml_sched_parser() {
    ml_data<sched_msgs> cat({"ja"});
    cat.add(sched_msg::m000, {"You can't use schedule type \"%s\"",
                              "スケジュールの種類 \"%s\" は使えません"});
    cat.add(sched_msg::m001, {"You can't use \"+\" with monthly",
                              "monthly では繰り返し指定を使えません"});
    // m000, m002 and m004 take one text argument; the other messages have no conversion, so fill
    // would ignore anything passed to them.
    cat.add(sched_msg::m002, {"%s: Invalid \"+\" notation",
                              "%s: 繰り返し指定書式不正"});
    cat.add(sched_msg::m003, {"Repeat number is zero",
                              "繰り返し数がゼロ"});
    cat.add(sched_msg::m004, {"%s: Not multiple of 30 minutes",
                              "%s: 30分の倍数ではない"});
    cat.add(sched_msg::m005, {"Zero time interval",
                              "時間間隔がゼロ"});
    cat.add(sched_msg::m006, {"Excessive elements in repeat form",
                              "繰り返し形式に余計な項目"});
    cat.add(sched_msg::m007, {"No schedule specified",
                              "スケジュールが一つも指定されていない"});
    return cat;
}

}  // namespace

// Built on the first call and then shared by reference for the rest of the run.
const ml_data<sched_msgs>& ml_sched_parser() {
    static const ml_data<sched_msgs> cat = make_ml_sched_parser();
    return cat;
}

}  // namespace tsn
