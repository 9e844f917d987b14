// The single-instance socket: path rule and message codec. Both ends over
// real sockets are tested in the integration layer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <grp.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "single_instance_protocol.hpp"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
namespace si = fw::single_instance;

// The UTF-8 encoding of U+FFFD, the replacement character.
const std::string replacement = "\xEF\xBF\xBD";

// ---- path ----------------------------------------------------------------------

TEST(SingleInstancePath, ReplacesDotsAndDashesAndChecksTheAddressLimit) {
  // Dots and dashes become underscores, and existing underscores stay. The id is wrapped in
  // "/tmp/" and "_si.sock", so even an empty id gives a path.
  EXPECT_EQ(si::socket_path("ai.kelto.desktop"), "/tmp/ai_kelto_desktop_si.sock");
  EXPECT_EQ(si::socket_path("com.my-app.x_y"), "/tmp/com_my_app_x_y_si.sock");
  EXPECT_EQ(si::socket_path(""), "/tmp/_si.sock");

  // sun_path must also hold the terminating zero. So a path of its size less one fits and one byte
  // more does not, and an embedded zero byte is refused as well.
  const std::size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;  // less the terminating zero
  EXPECT_TRUE(si::socket_path_fits(std::string(limit, 'a')));
  EXPECT_FALSE(si::socket_path_fits(std::string(limit + 1, 'a')));
  EXPECT_FALSE(si::socket_path_fits("/tmp/a\0b"s));
}

// ---- UTF-8 repair -------------------------------------------------------------------

struct utf8_case {
  const char* name;
  std::string in;
  std::string out;
};

class Utf8Lossy : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  const auto& c = GetParam();
  EXPECT_EQ(si::to_utf8_lossy(c.in), c.out);
  // Validity must agree with repair: a string is valid exactly when repairing it changes nothing.
  EXPECT_EQ(si::is_valid_utf8(c.in), c.in == c.out);
}

// A truncated but otherwise correct prefix counts as one part. A lead byte whose next byte is
// outside its allowed range stands alone, so overlong, surrogate and above-U+10FFFF forms give one
// replacement per byte. Embedded zero bytes are valid and kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    testing::Values(utf8_case{"ascii_and_zero", "a\0b"s, "a\0b"s},
                    utf8_case{"two_three_four_byte", "\xC3\xA9\xE2\x97\x8F\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x97\x8F\xF0\x9F\x98\x80"},
                    utf8_case{"lone_continuation", "a\x80z", "a" + replacement + "z"},
                    utf8_case{"invalid_lead_bytes", "\xC0\xFF", replacement + replacement},
                    utf8_case{"truncated_sequence_is_one", "\xE2\x97z", replacement + "z"},
                    utf8_case{"truncated_at_end", "x\xF0\x9F\x98", "x" + replacement},
                    utf8_case{"overlong_three_byte", "\xE0\x80\xAF", replacement + replacement + replacement},
                    utf8_case{"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
                    utf8_case{"beyond_u10ffff", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
                    utf8_case{"max_code_point_valid", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- message ----------------------------------------------------------------------------

TEST(SingleInstanceMessage, EncodesDirectoryPairAndZeroSeparatedArguments) {
  // The message is the directory, then a pair of zero bytes, then the arguments joined by single
  // zeros, with none after the last. Ill-formed UTF-8 in either part is repaired before encoding.
  EXPECT_EQ(si::encode_message("/home/u", {"/usr/bin/kelto", "--x", "a b"}), "/home/u\0\0/usr/bin/kelto\0--x\0a b"s);
  // An undeterminable directory is sent as the empty text.
  EXPECT_EQ(si::encode_message("", {"kelto"}), "\0\0kelto"s);
  EXPECT_EQ(si::encode_message("/d", {}), "/d\0\0"s);
  EXPECT_EQ(si::encode_message("/d\xFF", {"a\xFE"}), "/d" + replacement + "\0\0a"s + replacement);
}

struct decode_case {
  const char* name;
  std::string bytes;
  std::optional<si::message> expected;
};

class MessageDecode : public testing::TestWithParam<decode_case> {};

TEST_P(MessageDecode, SplitsAtTheFirstPairThenAtEveryZero) {
  EXPECT_EQ(si::decode_message(GetParam().bytes), GetParam().expected);
}

// Decoding splits at the first zero pair and then at every single zero, so a later pair yields an
// empty argument. Input with no pair decodes as an empty directory with one empty argument.
// Ill-formed UTF-8 drops the whole message instead of being repaired.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageDecode,
    testing::Values(
        decode_case{"normal", "/home/u\0\0kelto\0--flag"s, si::message{"/home/u", {"kelto", "--flag"}}},
        decode_case{"no_pair", "kelto\0x"s, si::message{"", {""}}},
        decode_case{"empty", "", si::message{"", {""}}},
        decode_case{"empty_argument_part", "/d\0\0"s, si::message{"/d", {""}}},
        decode_case{"empty_directory", "\0\0kelto"s, si::message{"", {"kelto"}}},
        decode_case{"later_pair_is_an_empty_argument", "/d\0\0a\0\0b"s, si::message{"/d", {"a", "", "b"}}},
        decode_case{"trailing_zero_is_an_empty_argument", "/d\0\0a\0"s, si::message{"/d", {"a", ""}}},
        decode_case{"not_utf8_is_dropped", "/d\0\0\xFF"s, std::nullopt},
        decode_case{"utf8_kept", "/h\xC3\xA9\0\0\xE2\x97\x8F"s, si::message{"/h\xC3\xA9", {"\xE2\x97\x8F"}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SingleInstanceMessage, RoundTripsWhatASecondStartSends) {
  const std::vector<std::string> args = {"/opt/kelto/kelto", "", "--open=https://outside.invalid/", "x y"};
  // An empty argument in the middle survives, because only the first zero pair separates the
  // directory from the arguments.
  EXPECT_EQ(si::decode_message(si::encode_message("/srv/work dir", args)), (si::message{"/srv/work dir", args}));
}

}  // namespace
