/*
 * Checks Base64Encode and Base64Decode against fixed vectors in both alphabets, then lenient
 * decoding with and without '=' padding, then the exact German message Base64Error carries for
 * each kind of bad text. Each suite is value-parameterized: a case struct holds inputs and
 * expected results, a PrintTo overload gives gtest a short readable label for failure output, and
 * INSTANTIATE_TEST_SUITE_P supplies the rows. The vectors pin down that the standard alphabet
 * encodes with padding and the URL-safe one without, while each decodes its own spelling back to
 * the same bytes.
 */
#include "common/Base64.h"

#include <gtest/gtest.h>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace launcher {
namespace {

// Copies the characters of a std::string byte for byte into the vector the codec takes and
// returns, so embedded NULs and bytes above 0x7F survive; an empty string gives an empty vector.
std::vector<std::byte> BytesOf(const std::string& text) {
    const auto bytes = std::as_bytes(std::span(text));
    return {bytes.begin(), bytes.end()};
}

// Any value other than Standard prints as UrlSafe.
void PrintTo(Base64Alphabet alphabet, std::ostream* out) {
    *out << (alphabet == Base64Alphabet::Standard ? "Standard" : "UrlSafe");
}

constexpr auto kStandard = Base64Alphabet::Standard;
constexpr auto kUrlSafe = Base64Alphabet::UrlSafe;

// One row of the round-trip suite: the raw bytes written as a string and their expected text in
// each alphabet.
struct VectorCase {
    std::string bytes;
    std::string standard; // with padding
    std::string urlSafe;  // without
};

// Labels a row by its standard encoding alone, which differs between all rows here, so the empty
// vector shows as "".
void PrintTo(const VectorCase& vector, std::ostream* out) {
    *out << '"' << vector.standard << '"';
}

class Base64VectorTest : public ::testing::TestWithParam<VectorCase> {};

// Encodes in both alphabets and decodes each text with its own alphabet; for example "f" is 0x66,
// whose bits split into 011001 ('Z') and 10 plus four zero bits ('g'), giving "Zg==" when padded
// to four characters and "Zg" without padding.
TEST_P(Base64VectorTest, EncodesAndDecodesInBothAlphabets) {
    const auto& vector = GetParam();
    const auto bytes = BytesOf(vector.bytes);

    EXPECT_EQ(Base64Encode(bytes, kStandard), vector.standard);
    EXPECT_EQ(Base64Encode(bytes, kUrlSafe), vector.urlSafe);
    EXPECT_EQ(Base64Decode(vector.standard, kStandard), bytes);
    EXPECT_EQ(Base64Decode(vector.urlSafe, kUrlSafe), bytes);
}

// RFC 4648, section 10, and the two characters in which the alphabets differ.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64VectorTest,
                         ::testing::Values(VectorCase{"", "", ""}, VectorCase{"f", "Zg==", "Zg"},
                                           VectorCase{"fo", "Zm8=", "Zm8"}, VectorCase{"foo", "Zm9v", "Zm9v"},
                                           VectorCase{"foob", "Zm9vYg==", "Zm9vYg"},
                                           VectorCase{"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                           VectorCase{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                           VectorCase{"\xFB\xFF", "+/8=", "-_8"},
                                           VectorCase{"\xFF\xFF\xFE", "///+", "___-"}));

// One row of the lenient-decoding suite: the alphabet, a text and the bytes it must decode to.
struct DecodeCase {
    Base64Alphabet alphabet;
    std::string text;
    std::string bytes;
};

void PrintTo(const DecodeCase& decodeCase, std::ostream* out) {
    PrintTo(decodeCase.alphabet, out);
    *out << " \"" << decodeCase.text << '"';
}

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The leftover-bit rows work like this: in "YR" the 'R' is 17, binary 010001, so after the byte
// 'a' the four bits 0001 remain; they are not zero, yet the URL-safe decode still yields "a".
TEST_P(Base64DecodeTest, TakesTheTextWithAndWithoutPadding) {
    EXPECT_EQ(Base64Decode(GetParam().text, GetParam().alphabet), BytesOf(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Base64DecodeTest,
    ::testing::Values(DecodeCase{kUrlSafe, "YQ", "a"}, DecodeCase{kUrlSafe, "YQ==", "a"},
                      DecodeCase{kUrlSafe, "YWI", "ab"}, DecodeCase{kUrlSafe, "YWI=", "ab"},
                      DecodeCase{kUrlSafe, "YWJj", "abc"}, DecodeCase{kStandard, "YQ", "a"},
                      DecodeCase{kStandard, "YWI", "ab"}, DecodeCase{kStandard, "+/8", "\xFB\xFF"},
                      // Bits left over after the last byte: ignored in an ID token's alphabet.
                      DecodeCase{kUrlSafe, "YR", "a"}, DecodeCase{kUrlSafe, "YWJ", "ab"}));

// One row of the refusal suite: alphabet, text and the exact what() text expected.
struct RefusalCase {
    Base64Alphabet alphabet;
    std::string text;
    std::string message;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    PrintTo(refusal.alphabet, out);
    *out << " \"" << refusal.text << '"';
}

class Base64RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Uses try/catch instead of EXPECT_THROW so the message can be compared; a decode that succeeds is
// reported with the number of bytes it produced, and an exception of any other type escapes and
// fails the test.
TEST_P(Base64RefusalTest, SaysWhatIsWrongWithTheText) {
    try {
        const auto bytes = Base64Decode(GetParam().text, GetParam().alphabet);
        ADD_FAILURE() << "decoded to " << bytes.size() << " bytes";
    } catch (const Base64Error& error) {
        EXPECT_STREQ(error.what(), GetParam().message.c_str());
    }
}

// Both padding messages recur in four rows each and differ only in the alphabet's name.
const std::string kBadPaddingUrl = "Der Base64url-Text hat eine ungültige Auffüllung mit '='.";
const std::string kBadPadding = "Der Base64-Text hat eine ungültige Auffüllung mit '='.";

// The rows fix the order of the checks: "YWJj\n" has five characters and is refused for its
// length, while "YWJ\n" has a valid length of four and is refused for the newline; a '=' followed
// by a data character, as in "YQ=a", counts as an invalid character, while "YQ=" and "Y===" fail
// as padding. The last two rows show the standard alphabet refusing nonzero leftover bits that the
// URL-safe one accepts.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64RefusalTest,
    ::testing::Values(
        RefusalCase{kUrlSafe, "YWJjZ", "Der Base64url-Text hat eine ungültige Länge (5 Zeichen)."},
        RefusalCase{kStandard, "YWJjZ", "Der Base64-Text hat eine ungültige Länge (5 Zeichen)."},
        RefusalCase{kUrlSafe, "YW+j", "Der Base64url-Text enthält das ungültige Zeichen '+'."},
        RefusalCase{kUrlSafe, "YW/j", "Der Base64url-Text enthält das ungültige Zeichen '/'."},
        RefusalCase{kStandard, "YW-j", "Der Base64-Text enthält das ungültige Zeichen '-'."},
        RefusalCase{kStandard, "YW_j", "Der Base64-Text enthält das ungültige Zeichen '_'."},
        RefusalCase{kUrlSafe, "YW j", "Der Base64url-Text enthält das ungültige Zeichen ' '."},
        RefusalCase{kStandard, "kein Base64!", "Der Base64-Text enthält das ungültige Zeichen ' '."},
        RefusalCase{kUrlSafe, "YWJj\n", "Der Base64url-Text hat eine ungültige Länge (5 Zeichen)."},
        RefusalCase{kUrlSafe, "YWJ\n", "Der Base64url-Text enthält das ungültige Zeichen '\n'."},
        RefusalCase{kUrlSafe, "YQ=a", "Der Base64url-Text enthält das ungültige Zeichen '='."},
        RefusalCase{kStandard, "YQ=a", "Der Base64-Text enthält das ungültige Zeichen '='."},
        RefusalCase{kUrlSafe, "Y===", kBadPaddingUrl}, RefusalCase{kStandard, "Y===", kBadPadding},
        RefusalCase{kUrlSafe, "YQ=", kBadPaddingUrl}, RefusalCase{kStandard, "YQ=", kBadPadding},
        RefusalCase{kUrlSafe, "=", kBadPaddingUrl}, RefusalCase{kStandard, "====", kBadPadding},
        // A key or a signature has one spelling only.
        RefusalCase{kStandard, "YR==", "Der Base64-Text hat am Ende Bits, die nicht null sind."},
        RefusalCase{kStandard, "YWJ", "Der Base64-Text hat am Ende Bits, die nicht null sind."}));

} // namespace
} // namespace launcher
