#include "text/hex.h"

#include <gtest/gtest.h>

#include "text/big_endian.h"
#include "text/strings.h"

namespace {

TEST(TextHex, EncodeAndDecode) {
  struct Case {
    std::string bytes, hex;
  } cases[] = {
      {"", ""},
      {std::string("\x00\x01\x7f\x80\xff", 5), "00017f80ff"},
      {"\x90\x01\x50\x98\x3c\xd2\x4f\xb0", "900150983cd24fb0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::HexEncode(c.bytes), c.hex);
    auto [bytes, err] = text::HexDecode(c.hex);
    EXPECT_EQ(err, nullptr) << c.hex;
    EXPECT_EQ(bytes, c.bytes) << c.hex;
  }
  auto [upper, uerr] = text::HexDecode("ABcd");
  EXPECT_EQ(uerr, nullptr);
  EXPECT_EQ(upper, "\xab\xcd");
}

TEST(TextHex, DecodeRefusesWhatIsNotHex) {
  struct Case {
    std::string hex, error;
  } cases[] = {
      {"0g", "invalid byte: U+0067 'g'"},
      {"g0", "invalid byte: U+0067 'g'"},
      {"abc", "odd length hex string"},
      {"ab c", "invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = text::HexDecode(c.hex);
    EXPECT_EQ(bytes, "") << c.hex;
    EXPECT_EQ(vardex::ErrorText(err), c.error) << c.hex;
  }
  EXPECT_EQ(text::HexValue('f'), 15);
  EXPECT_EQ(text::HexValue('F'), 15);
  EXPECT_EQ(text::HexValue('/'), -1);
}

TEST(TextEscape, QueryAndPercent) {
  struct Case {
    std::string in, query, percent;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"", "", ""},
      {"a b+c/d=e&f", "a+b%2Bc%2Fd%3De%26f", "a%20b%2Bc%2Fd%3De%26f"},
      {"a b&c+d=e/f\n", "a+b%26c%2Bd%3De%2Ff%0A", "a%20b%26c%2Bd%3De%2Ff%0A"},
      {"?#%\xc3\xa9", "%3F%23%25%C3%A9", "%3F%23%25%C3%A9"},
      {std::string("\x00\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(text::PercentEncode(c.in), c.percent) << c.in;
  }
}

TEST(TextTrimSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  a b \n", "a b"}, {"\va\f", "a"}, {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(text::TrimSpace("\va\n", " \n"), "\va");
}

TEST(TextBigEndian, WritesAndReadsNetworkOrder) {
  std::string out;
  text::AppendBigEndian16(out, 0x0102);
  text::AppendBigEndian32(out, 0x03040506);
  char b64[8];
  text::WriteBigEndian64(b64, 0x0708090a0b0c0dffULL);
  out.append(b64, sizeof b64);
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xff", 14));
  EXPECT_EQ(text::ReadBigEndian16(out.data()), 0x0102);
  EXPECT_EQ(text::ReadBigEndian32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(text::ReadBigEndian64(out.data() + 6), 0x0708090a0b0c0dffULL);
  EXPECT_EQ(text::ReadBigEndian32("\xff\xff\xff\xfe"), 0xfffffffeu);
}

}  // namespace
