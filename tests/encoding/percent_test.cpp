// Percent-encoding of address parts and form values, and its decoding.

#include <gtest/gtest.h>

#include <string>

#include "src/encoding/percent.hpp"

namespace orvek::encoding {
namespace {

// A space becomes %20, not a plus. Encoding works on bytes with upper-case hex, so C3 A9 gives
// %C3%A9.
TEST(PercentCodingTest, EncodesQueryValues) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("openid email profile"), "openid%20email%20profile");
  EXPECT_EQ(percent_encode("http://127.0.0.1:5"), "http%3A%2F%2F127.0.0.1%3A5");
  EXPECT_EQ(percent_encode("\xC3\xA9+&="), "%C3%A9%2B%26%3D");
}

TEST(PercentCodingTest, DecodesPercentAndFormValues) {
  struct Case {
    std::string in;
    std::string percent;  // percent_decode
    std::string form;     // form_decode
  };
  // The two decoders differ only on a literal plus, and %2B must stay a plus in both. A % without
  // two hex digits is kept and decoding goes on at the next character, so %%41 gives %A.
  const Case cases[] = {
      {"/a%20b/c%2Fd", "/a b/c/d", "/a b/c/d"},
      {"a+b", "a+b", "a b"},
      {"a%2Bb", "a+b", "a+b"},
      {"4%2Fauth+code", "4/auth+code", "4/auth code"},
      {"100%", "100%", "100%"},
      {"%zz%4", "%zz%4", "%zz%4"},
      {"%%41", "%A", "%A"},
      {"%c3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"x%FFy", "x\xFFy", "x\xFFy"},  // bytes: reading them as text is the caller's part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_decode(c.in), c.form) << c.in;
  }
}

TEST(PercentCodingTest, DecodingUndoesEncodingForEveryByte) {
  std::string all;
  // The counter is an int because an eight-bit one could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
  EXPECT_EQ(form_decode(form_encode(all)), all);
}

}  // namespace
}  // namespace orvek::encoding
