// Catalogue of the configuration module: parameter warnings, error lists of
// the node registry, and the report texts. Position 0 default (English),
// position 1 Japanese. m001a/m001b and similar pairs let each language place
// its words around the filled-in value.
#include "config/messages.h"

namespace tsn {
namespace {

// Builds the catalogue by value for the single call in ml_conf_parser. The list {"ja"} gives the
// positions their meaning: lang_index returns 1 for "ja", the second text of each add, and 0 for
// an unlisted code. Another language needs its code here and a further text in every add, or its
// keys bind to NO_DEF_TEXT.
ml_data<conf_msgs> make_ml_conf_parser() {
    ml_data<conf_msgs> cat({"ja"});
    cat.add(conf_msg::m000, {"Important",
                             "重要"});
    // param_body fills only this half and appends m001b as it stands. The line end belongs to
    // m001b, because the Japanese title continues after the time where the English one stops.
    cat.add(conf_msg::m001a, {"# Parameter List generated %s",
                              "# %s に作成した"});
    cat.add(conf_msg::m001b, {"\n",
                              "パラメーター一覧\n"});
    cat.add(conf_msg::m002, {"# (update parameters %s)\n",
                             "# (パラメーターは %s に更新された)\n"});
    // The columns follow the row pattern %-20s%-30s %s in param_body, so the English "Value"
    // starts after 20 characters; a width changed there has to be changed in both headings.
    cat.add(conf_msg::m003, {"# Item              Value                         Use default\n",
                             "# 項目              値                          ディフォルト使用\n"});
    cat.add(conf_msg::m004, {"# Status Report generated %s\n",
                             "# %s に作成したステータスレポート\n"});
    cat.add(conf_msg::m005, {"# Status since %s （Last update: %s）\n",
                             "# %s 以降のステータス （最終更新: %s）\n"});
    // No line end here: stat_body paints this text and adds the line end after the painted part.
    // m009 is handled the same way.
    cat.add(conf_msg::m006, {"# Overdue only",
                             "# 予定超過分のみ"});
    cat.add(conf_msg::m007, {"# Tag           ID          Last Data (Act.)     Last Data (Sched.)  Battery [V]   Next Sched.       Time remain\n",
                             "# Tag           ID          最新データ実績日時   最新データ予定日時  電池電圧 [V]  次回予定日時      次回まで\n"});
    cat.add(conf_msg::m008a, {"Soon",
                              "もうすぐ"});
    // Filled with a duration from h_m_s, so 75 s reads "1m 15s overdue"; remark_for_overdue
    // appends the exclamation marks.
    cat.add(conf_msg::m008b, {"%s overdue",
                              "%s 超過"});
    cat.add(conf_msg::m009, {">>> No Overdue <<<",
                             ">>> 予定超過はありません <<<"});
    cat.add(conf_msg::m010, {"CAUTION:\n",
                             "※注意:\n"});
    cat.add(conf_msg::m011, {"+ \"Next Sched.\" is one that each tessarin recognizes\n",
                             "・ 「次回予定」は個々の tessarin が現在認識しているものです\n"});
    cat.add(conf_msg::m012, {"+ The Base Station sent it when received the last data from the tessarin\n",
                             "・ これは基地局が、当該 tessarin から最新データ受信した際に送ったものです\n"});
    cat.add(conf_msg::m013, {"+ Any schedule changes after that are not reflected\n",
                             "・ それ以降行われたスケジュール変更は反映されていません\n"});
    cat.add(conf_msg::m014, {"# Report generated %s\n",
                             "# %s に作成した設定レポート\n"});
    cat.add(conf_msg::m015, {"# (Schedule updated %s)\n",
                             "# (設定は %s に更新された)\n"});
    cat.add(conf_msg::m016, {"# Tag              ID         Offset \"Schedule\"\n",
                             "# Tag              ID    オフセット  \"スケジュール設定\"\n"});
    cat.add(conf_msg::m017, {"use default",
                             "ディフォルト使用"});
    // The offset arrives as text, already signed and padded to four characters by config_body,
    // hence %s and not %d: 5 gives "  +5sec".
    cat.add(conf_msg::m018, {"%-16s%-12s %ssec \"%s\"\n",
                             "%-16s%-12s %s秒  \"%s\"\n"});
    cat.add(conf_msg::m019, {"%s, Invalid length\n",
                             "%s, 不正な長さ\n"});
    cat.add(conf_msg::m020, {"%s, File name and recorded ID different\n",
                             "%s, ファイル名とファイル内部に記録された ID 不一致\n"});
    // m021 to m024 and m027 start with %d and need a number; fill throws std::invalid_argument
    // when given text.
    cat.add(conf_msg::m021, {"%d, Too few elements\n",
                             "%d, 項目不足\n"});
    cat.add(conf_msg::m022, {"%d, Too many elements\n",
                             "%d, 項目過多\n"});
    cat.add(conf_msg::m023, {"%d, Duplicate Tag\n",
                             "%d, Tag 重複\n"});
    cat.add(conf_msg::m024, {"%d, Duplicate ID\n",
                             "%d, ID 重複\n"});
    cat.add(conf_msg::m025, {"No ID/Tag definition,%s,\n",
                             "ID/Tag 定義無し,%s,\n"});
    cat.add(conf_msg::m026, {"No keyfile,%s,%s\n",
                             "認証鍵無し,%s,%s\n"});
    cat.add(conf_msg::m027, {"%d, Tag \"%s\" not exists\n",
                             "%d, 存在しない Tag \"%s\"\n"});
    // m028 to m031 carry no line end, unlike the error texts above.
    cat.add(conf_msg::m028, {"## Numerical value for DATA_SYNC is obsolete -- use 'ON' or 'OFF' instead.",
                             "## DATA_SYNC の数値指定は将来廃止されます -- 代わりに 'ON' または 'OFF' を使ってください."});
    cat.add(conf_msg::m029, {"## 'SUMMARY_CSV, YES' is obsolete -- use 'FILE_TYPE, SUMMARY_CSV' instead.",
                             "## 'SUMMARY_CSV, YES' は将来廃止されます -- 代わりに 'FILE_TYPE, SUMMARY_CSV' を使ってください."});
    cat.add(conf_msg::m030, {"## CONF_RELOAD will not take effect because SCHED30 is DISABLEd.",
                             "## SCHED30 が無効なので conf_reload の効果はありません"});
    cat.add(conf_msg::m031, {"## SUMMARY_CSV will not take effect because FILE_TYPE is not CSV.",
                             "## FILE_TYPE が CSV ではないので SUMMARY_CSV の効果はありません"});
    return cat;
}

}  // namespace

// The function-local static is built on the first call, once even when threads race for it, so
// lang_texts can bind from it whatever the order of static initialization.
const ml_data<conf_msgs>& ml_conf_parser() {
    static const ml_data<conf_msgs> cat = make_ml_conf_parser();
    return cat;
}

}  // namespace tsn
