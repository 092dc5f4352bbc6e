// The message keys of the three catalogues, as named constants.
//
// Each catalogue has a key type of its own, so the compiler refuses a key
// looked up in the wrong catalogue (a runtime key in the configuration
// module's, say) and a misspelt key does not compile. The catalogues are built
// from these same constants (ml_tsn_base_st.cpp, ml_conf_parser.cpp,
// ml_sched_parser.cpp) and ml_server is indexed by them only.
#pragma once

#include <string_view>

namespace tsn {

// A key of the catalogue Catalogue (a tag type below). Made at compile time
// only: a text read at run time can never become a key.
template <class Catalogue>
class msg_key {
public:
    consteval explicit msg_key(std::string_view name) : name_(name) {}

    // The key as the catalogue lists it ("m0070").
    constexpr std::string_view name() const noexcept { return name_; }

    friend constexpr bool operator==(msg_key, msg_key) noexcept = default;

private:
    std::string_view name_;
};

// The catalogues: the runtime's, the configuration module's, the schedule
// compiler's.
struct base_msgs {};
struct conf_msgs {};
struct sched_msgs {};

using base_key = msg_key<base_msgs>;
using conf_key = msg_key<conf_msgs>;
using sched_key = msg_key<sched_msgs>;

// Keys of the runtime's catalogue (lang_texts::base).
namespace msg {
inline constexpr base_key m0000{"m0000"};
inline constexpr base_key m0010{"m0010"};
inline constexpr base_key m0020{"m0020"};
inline constexpr base_key m0030{"m0030"};
inline constexpr base_key m0040{"m0040"};
inline constexpr base_key m0050{"m0050"};
inline constexpr base_key m0060{"m0060"};
inline constexpr base_key m0070{"m0070"};
inline constexpr base_key m0120{"m0120"};
inline constexpr base_key m0140{"m0140"};
inline constexpr base_key m0150{"m0150"};
inline constexpr base_key m0160{"m0160"};
inline constexpr base_key m0170{"m0170"};
inline constexpr base_key m0180{"m0180"};
inline constexpr base_key m0200{"m0200"};
inline constexpr base_key m0210{"m0210"};
inline constexpr base_key m0240{"m0240"};
inline constexpr base_key m0250{"m0250"};
inline constexpr base_key m0260{"m0260"};
inline constexpr base_key m0270{"m0270"};
inline constexpr base_key m0280{"m0280"};
inline constexpr base_key m0290{"m0290"};
inline constexpr base_key m0300{"m0300"};
inline constexpr base_key m0310{"m0310"};
inline constexpr base_key m0320{"m0320"};
inline constexpr base_key m0330{"m0330"};
inline constexpr base_key m0340{"m0340"};
inline constexpr base_key m0341{"m0341"};
inline constexpr base_key m0350{"m0350"};
inline constexpr base_key m0360{"m0360"};
inline constexpr base_key m0370{"m0370"};
inline constexpr base_key m0380{"m0380"};
inline constexpr base_key m0390{"m0390"};
inline constexpr base_key m0400{"m0400"};
inline constexpr base_key m0410{"m0410"};
inline constexpr base_key m0420{"m0420"};
inline constexpr base_key m0430{"m0430"};
inline constexpr base_key m0440{"m0440"};
}  // namespace msg

// Keys of the configuration module's catalogue (lang_texts::conf).
namespace conf_msg {
inline constexpr conf_key m000{"m000"};
inline constexpr conf_key m001a{"m001a"};
inline constexpr conf_key m001b{"m001b"};
inline constexpr conf_key m002{"m002"};
inline constexpr conf_key m003{"m003"};
inline constexpr conf_key m004{"m004"};
inline constexpr conf_key m005{"m005"};
inline constexpr conf_key m006{"m006"};
inline constexpr conf_key m007{"m007"};
inline constexpr conf_key m008a{"m008a"};
inline constexpr conf_key m008b{"m008b"};
inline constexpr conf_key m009{"m009"};
inline constexpr conf_key m010{"m010"};
inline constexpr conf_key m011{"m011"};
inline constexpr conf_key m012{"m012"};
inline constexpr conf_key m013{"m013"};
inline constexpr conf_key m014{"m014"};
inline constexpr conf_key m015{"m015"};
inline constexpr conf_key m016{"m016"};
inline constexpr conf_key m017{"m017"};
inline constexpr conf_key m018{"m018"};
inline constexpr conf_key m019{"m019"};
inline constexpr conf_key m020{"m020"};
inline constexpr conf_key m021{"m021"};
inline constexpr conf_key m022{"m022"};
inline constexpr conf_key m023{"m023"};
inline constexpr conf_key m024{"m024"};
inline constexpr conf_key m025{"m025"};
inline constexpr conf_key m026{"m026"};
inline constexpr conf_key m027{"m027"};
inline constexpr conf_key m028{"m028"};
inline constexpr conf_key m029{"m029"};
inline constexpr conf_key m030{"m030"};
inline constexpr conf_key m031{"m031"};
}  // namespace conf_msg

// Keys of the schedule compiler's catalogue (lang_texts::sched).
namespace sched_msg {
inline constexpr sched_key m000{"m000"};
inline constexpr sched_key m001{"m001"};
inline constexpr sched_key m002{"m002"};
inline constexpr sched_key m003{"m003"};
inline constexpr sched_key m004{"m004"};
inline constexpr sched_key m005{"m005"};
inline constexpr sched_key m006{"m006"};
inline constexpr sched_key m007{"m007"};
}  // namespace sched_msg

}  // namespace tsn
