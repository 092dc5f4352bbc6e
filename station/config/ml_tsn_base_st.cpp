// Catalogue of the runtime: console, key menu, upload, time service and
// data-management messages. Position 0 default (English), position 1 Japanese.
#include "config/messages.h"

namespace tsn {
namespace {

// Builds the catalogue for the one call in ml_tsn_base_st. Both texts of a message must ask for
// the same arguments in the same order, since fill hands them out strictly in sequence and cannot
// reorder them for a language.
ml_data<base_msgs> make_ml_tsn_base_st() {
    ml_data<base_msgs> cat({"ja"});
    // The spaces before the closing ## of m0000 to m0020 line up the right edge on a console that
    // gives the ellipsis character two cells. Rewording a text means recounting them.
    cat.add(msg::m0000, {"## No valid Default-schedule: check the following!                            ##",
                         "## 有効なディフォルト・スケジュールが見つからなかった: 以下のファイルを確認!  ##"});
    cat.add(msg::m0010, {"##  - TSRN_ROOT/schedule.conf …… valid Default-schedule exists?             ##",
                         "##  - TSRN_ROOT/schedule.conf …… 正しいディフォルト設定があるか?            ##"});
    cat.add(msg::m0020, {"##  - APP_ROOT/sched_error.txt …… any errors?                               ##",
                         "##  - APP_ROOT/sched_error.txt …… 設定がエラーになっていないか?             ##"});
    cat.add(msg::m0030, {"Data Management double-start!",
                         "データ管理プロセス二重起動！"});
    // Differs from m0030 only by the leading blank, so the two keys are not interchangeable where
    // text is put in front.
    cat.add(msg::m0040, {" Data Management double-start!",
                         " データ管理プロセス二重起動！"});
    cat.add(msg::m0050, {" Data Management start",
                         " データ管理プロセス開始"});
    // Takes three whole numbers and then the seconds: 12, 10, 11 and 1.5 give "[Files: 12->10/11,
    // Elapsed: 1.500 s]".
    cat.add(msg::m0060, {" Data Management complete [Files: %d->%d/%d, Elapsed: %.3f s]",
                         " データ管理プロセス完了 [Files: %d->%d/%d, Elapsed: %.3f s]"});
    // m0070 to m0150 are line endings: the text printed before them has to supply the opening
    // parenthesis that "): " closes.
    cat.add(msg::m0070, {"): TCP timed-out",
                         "): TCP タイムアウト"});
    cat.add(msg::m0120, {"): Disconnected by remote peer",
                         "): 通信相手が切断"});
    cat.add(msg::m0140, {"): tessarin does not have valid key",
                         "): tessarin には有効な認証鍵が無い"});
    cat.add(msg::m0150, {"): Authentication fail.",
                         "): 認証失敗"});
    cat.add(msg::m0160, {"Overdue ",
                         "予定超過 "});
    cat.add(msg::m0170, {"Reported %d most recent communication failures",
                         "直近に %d 回通信の失敗があったことを報告"});
    // With no precision given, %f prints six decimals, so 0.25 appears as 0.250000.
    cat.add(msg::m0180, {"Calculated clck_adj %f exceeds the limit (ignored)",
                         "計算された clck_adj %f が制限値を超えた, この結果を無視"});
    cat.add(msg::m0200, {" Invalid key: %s",
                         " 無効なキーが押された: %s"});
    // The bracket opened here is not closed within the text, so the rest of the key list has to
    // follow it.
    cat.add(msg::m0210, {" -- Accept=[B|C|P|Q|S",
                         " -- 有効=[B|C|P|Q|S"});
    cat.add(msg::m0240, {"(Showing Report: suppress keyin and other messages for 10 sec)",
                         "(レポート表示中: 10秒間他の表示とキー入力抑制)"});
    // The 10 seconds in m0240, m0250 and m0280 are plain words, not an argument; a changed wait
    // has to be edited in both languages. The prompt ends in a blank without a line end, and the
    // replies m0260 to m0310 bring the line end.
    cat.add(msg::m0250, {"Q key pressed.  Quitting (Y/N)?  will wait 10 sec： ",
                         "Q キーが押されました。終了しますか (Y/N)?  10秒待ちます： "});
    cat.add(msg::m0260, {"Timed-out (continue processing)\n",
                         " 時間切れ (処理継続)\n"});
    cat.add(msg::m0270, {" N (Cancel and continue processing)\n",
                         " N (取り消して処理継続)\n"});
    cat.add(msg::m0280, {"Y pressed.  Cancel to quit (Y/N)?  will wait 10 sec： ",
                         "Y キーが押されました。終了を取り消しますか (Y/N)?  10秒待ちます： "});
    cat.add(msg::m0290, {" Timed-out (continue processing)\n",
                         " 時間切れ (処理継続)\n"});
    cat.add(msg::m0300, {" N (Quit)\n",
                         " N (終了)\n"});
    cat.add(msg::m0310, {" Y (Cancel and continue processing)\n",
                         " Y (終了取り消して処理継続)\n"});
    cat.add(msg::m0320, {"Reload config fail %s",
                         "設定の再読み込み失敗 %s"});
    cat.add(msg::m0330, {"Reload config complete",
                         "設定の再読み込み完了"});
    // m0340 goes before the value and m0341 after it, which lets the word order differ: "3m  5s
    // overdue" in English, "予定超過 3m  5s" in Japanese.
    cat.add(msg::m0340, {"",
                         "予定超過 "});
    cat.add(msg::m0341, {" overdue",
                         ""});
    cat.add(msg::m0350, {"!!! Internal Error/Uncaught exception",
                         "!!! 内部エラー/Uncaught exception"});
    cat.add(msg::m0360, {"Another copy of Base Station App runs on this computer!!!",
                         "既に基地局アプリがこのコンピューター上で稼働中!!!"});
    cat.add(msg::m0370, {"UDP: empty packet",
                         "UDP: パケットの中身が無い"});
    cat.add(msg::m0380, {"UDP: invalid data length %d",
                         "UDP: 不正なデータ長 %d"});
    cat.add(msg::m0390, {"UDP: Same date repeated",
                         "UDP: 同じデータが繰り返された"});
    // The ID comes first, then the two addresses, which %r expects as text already in its printed
    // form.
    cat.add(msg::m0400, {"UDP: same ID %s sent from different addresses %r & %r",
                         "UDP: 同じ ID %s が異なるアドレス %r と %r から送られた"});
    cat.add(msg::m0410, {"UDP: No valid tags.conf entry for tessarin %s",
                         "UDP: tags.conf に tessarin %s の有効な設定が無い"});
    cat.add(msg::m0420, {"UDP: No valid keyfile for tessarin %s",
                         "UDP: tessarin %s には有効な認証鍵ファイルが無い"});
    cat.add(msg::m0430, {"UDP: %s(%s) Warning: Possible keyfile unmatch",
                         "UDP: %s(%s) 警告: 認証鍵ファイル不一致の可能性"});
    cat.add(msg::m0440, {"[Press Q key to quit] ",
                         "[終了するには Q キーを押す] "});
    return cat;
}

}  // namespace

// The static is built on the first call and never modified afterwards, so the reference can be
// read from several threads without a lock.
const ml_data<base_msgs>& ml_tsn_base_st() {
    static const ml_data<base_msgs> cat = make_ml_tsn_base_st();
    return cat;
}

}  // namespace tsn
