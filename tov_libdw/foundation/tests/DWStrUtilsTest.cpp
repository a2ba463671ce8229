/*
 * Checks the string helpers by feeding them literal inputs and comparing results, most often
 * through tables of cases walked in a loop. The tests cover number and hex text, base64,
 * printf-style appending, splitting, trimming, case folding, escaping and UTF-8/UTF-16 conversion.
 * Output arguments are often filled with a marker such as "stale" or 9 beforehand, so a test can
 * tell written data from data left alone. The last two tests use a fixture that collects log
 * output in m_lines, because there the logged message is part of the expected result.
 */
#include "DWStrUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <utility>

#include "TestLog.h"
#include "TestSupport.h"

namespace {

// Turns variadic arguments into the va_list that DWStringPrintfTryBufferSize takes, for one try
// and not the whole growing loop. The format is fixed to "%s", so callers must pass exactly one C
// string after size. The formatted text is dropped; callers look at the return value and at the
// size written back.
int attempt(int* size, ...) {
    std::string out;
    va_list args;
    va_start(args, size);
    int r = DWStringPrintfTryBufferSize("%s", &out, size, args);
    va_end(args);
    return r;
}

// Adds nothing to its base; it gives the log-reading tests a suite of their own with access to
// m_lines.
class StrUtilsLogTest : public DWTestLog::MemoryLogTest {};

TEST(DWStrUtils, NumbersToText) {
    std::string s;
    EXPECT_EQ(DWStringAppendInt(s, -1), "-1");
    s.clear();
    EXPECT_EQ(DWStringAppendUInt(s, 4294967295u), "4294967295");
    s = "x";
    // The append helpers return the string they appended to, so calls nest: the inner one writes
    // 65535 behind "x", the outer one then adds the 64-bit minimum.
    DWStringAppendInt64(DWStringAppendUInt16(s, 65535), INT64_MIN);
    EXPECT_EQ(s, "x65535-9223372036854775808");
    EXPECT_EQ(DWUInt64ToString(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(DWUShortToString(7), "7");
    EXPECT_EQ(DWIntToString(-42), "-42");
    EXPECT_EQ(DWDoubleToString(0, 2.5), "2");  // printf rounds half to even
    EXPECT_EQ(DWDoubleToString(2, 1.5), "1.50");
    EXPECT_EQ(DWDoubleToString(0, 7.0).find('.'), std::string::npos);
    s.clear();
    // 0.125 is exact in binary, so this is a true tie and rounding to even gives 0.12, not 0.13.
    // Without a precision argument two decimals are written.
    EXPECT_EQ(DWStringAppendDouble(s, 0.125), "0.12");
    // "(nil)" is how glibc prints a null pointer with %p, so this expectation is tied to that C
    // library.
    EXPECT_EQ(DWPointerToString(nullptr), "(nil)");
    EXPECT_EQ(DWHexString(0xab, 8), "000000ab");
    EXPECT_EQ(DWBoolToYesNo(true), "yes");
    EXPECT_EQ(DWBoolToYesNo(false), "no");
    EXPECT_EQ(DWComposeKey(4711, "http://a/b"), "4711:http://a/b");
    EXPECT_EQ(DWComposeKey("dom", "res"), "dom:res");
}

// Units change at powers of 1024, and values below 1024, negative ones included, stay plain bytes
// without decimals. The unit is chosen before rounding: 1048575 / 1024 is 1023.999, printed as
// 1024.00KB rather than 1.00MB. GB is the largest unit used here, so 2^41 bytes become 2048.00GB.
TEST(DWStrUtils, FormatByteSize) {
    struct {
        int64_t bytes;
        const char* expected;
    } cases[] = {
        {-5, "-5B"},
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KB"},
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {1073741824, "1.00GB"},
        {int64_t(1) << 41, "2048.00GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(DWFormatByteSize(c.bytes), c.expected);
    }
}

// Leading blanks and a sign are accepted, parsing stops at the first non-digit, and text without a
// leading number gives 0. The unsigned results differ by direction: -42 wraps to 2^32 - 42 =
// 4294967254, while anything above the 32-bit maximum is held at 4294967295.
TEST(DWStrUtils, TextToNumbers) {
    struct {
        const char* text;
        int64_t int64;
        uint32_t unsigned32;
    } cases[] = {
        {"  -42x", -42, 4294967254u},
        {"x42", 0, 0},
        {"", 0, 0},
        {"+17", 17, 17},
        {"4294967296", 4294967296, 4294967295u},
        {"9223372036854775807", INT64_MAX, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DWStringToInt64(c.text), c.int64);
        EXPECT_EQ(DWStringToUnsigned(c.text), c.unsigned32);
    }
}

// Sixteen hex digits fill 64 bits, so a seventeenth is refused, while empty text counts as a valid
// 0. The bytes 0x01 and 0x0f are in the table because their raw values look like digit values
// although they are not digit characters.
TEST(DWStrUtils, HexCodecs) {
    struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"ffffffffffffffff", true, UINT64_MAX},
        {"fffffffffffffffff", false, 0},
        {"", true, 0},
        {"1g", false, 0},
        {"\x01", false, 0},
        {"\x0f", false, 0},
        {"DeadBeef", true, 0xdeadbeef},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The odd starting value proves that success on empty text really stores 0. After a
        // failure the value is not checked, so callers should not rely on it.
        uint64_t v = 12345;
        EXPECT_EQ(DWHexToUInt64(v, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    const unsigned char bytes[] = {0x00, 0xAB};
    EXPECT_EQ(DWToHex(bytes, 2), "00ab");
    EXPECT_EQ(DWStringToHex("abc"), "616263");
    // The nines mark untouched bytes, so the checks below can see where writing stopped.
    unsigned char out[4] = {9, 9, 9, 9};
    DWHexToBytes("00AB1", out, sizeof(out));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 9);  // the odd digit is ignored, nothing more is written
    // The size limits output bytes, not digits: five bytes are offered, two are written, and
    // out[2] keeps its 9.
    DWHexToBytes("0102030405", out, 2);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(DWHexDigitValue('F'), 15u);
    // A character that is no hex digit is reported by a value above 15, so callers must compare
    // before using the result.
    EXPECT_GT(DWHexDigitValue('g'), 15u);
    EXPECT_TRUE(DWIsLowerHex32(std::string(32, 'a')));
    EXPECT_FALSE(DWIsLowerHex32(std::string(32, 'A')));
    EXPECT_FALSE(DWIsLowerHex32(std::string(31, 'a')));
    // Unlike the 32-character check above, this one takes upper case as well.
    EXPECT_TRUE(DWIsHex40(std::string(20, 'A') + std::string(20, '0')));
    EXPECT_FALSE(DWIsHex40(std::string(39, 'a') + "g"));
}

// The encoder must agree with the system's base64 tool on buffers of every remainder.
TEST(DWStrUtils, Base64MatchesSystemTool) {
    if (!DWTest::haveProgram("base64")) GTEST_SKIP() << "no base64 program";
    // The fixed seed makes the bytes the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The lengths leave remainders 1, 2 and 0 when divided by 3, which gives two, one and no
    // padding characters. 57 bytes encode to exactly 76 characters, the width at which the tool
    // wraps by default.
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::string path = DWTest::makeTempDir("b64") + "/in";
        DWTest::writeFile(path, bytes);
        // -w0 turns that wrapping off; otherwise the tool's output would hold line feeds that the
        // encoder does not produce.
        std::string tool = DWTest::runAndCapture({"base64", "-w0", path});
        EXPECT_EQ(DWToBase64(bytes.data(), bytes.size()), tool);
        EXPECT_EQ(DWStringToBase64(bytes), tool);
        // Eight spare bytes make sure the returned length comes from the text and not from the end
        // of the buffer.
        std::string decoded(length + 8, '\0');
        int n = DWFromBase64(tool, decoded.data(), decoded.size());
        ASSERT_EQ(n, static_cast<int>(length));
        EXPECT_EQ(decoded.substr(0, length), bytes);
    }
    EXPECT_EQ(DWToBase64("", 0), "");
}

// Sixteen characters with one '=' stand for 11 bytes, so a 4-byte buffer cuts the result and the
// return value is the count written. No terminator can fit, hence the explicit length when the
// string is built. Refusal may be 0 or negative, so callers must test for <= 0.
TEST(DWStrUtils, FromBase64Limits) {
    char out[4];
    EXPECT_EQ(DWFromBase64("aGVsbG8gd29ybGQ=", out, sizeof(out)), 4);  // cut to the buffer
    EXPECT_EQ(std::string(out, 4), "hell");
    EXPECT_LE(DWFromBase64("", out, sizeof(out)), 0);
    EXPECT_LE(DWFromBase64("!!!!", out, sizeof(out)), 0);
}

// What the decoder takes and refuses: whole quads only, padding counted at a block's end,
// whitespace only after the last quad, and one bad character spoils its whole 1024-character block.
TEST(DWStrUtils, FromBase64Cases) {
    // 768 bytes are 256 groups of three, giving 256 * 4 = 1024 characters without padding. Text
    // appended to this therefore starts exactly at the next block.
    const std::string block = DWStringToBase64(std::string(768, 'x'));   // 1024 characters
    const std::string padded = DWStringToBase64(std::string(767, 'x'));  // 1024, ends in '='
    // No bytes: refused (0 or negative).
    const std::pair<std::string, std::string> cases[] = {
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJDREU=", "ABCDE"},
        {"QUJDRA", "ABC"},  // an unpadded tail is left out
        {"QUJDRA=", "ABC"},
        {"QQ==QQ==", std::string("A\0\0A", 4)},  // inner padding decodes as zero bits
        {"QUJD\r\n", "ABC"},
        {"QUJD  ", "ABC"},
        {"QUJD!", "ABC"},
        {"QQ", ""},
        {"", ""},
        {" QUJD", ""},
        {"\nQUJD", ""},
        {"QU JD", ""},
        {"QUJD\nRA==", ""},
        {"QUJ!", ""},
        {"QUJD!!!!", ""},
        {"QUJDRA!=", ""},
        {"QUJD\tRA==", ""},
        {block + "QUJD", std::string(768, 'x') + "ABC"},
        {block + "QU!D", std::string(768, 'x')},
        {padded + "QUJD", std::string(767, 'x') + "ABC"},
        {"!" + block.substr(1) + "QUJD", ""},
    };
    for (const auto& [text, bytes] : cases) {
        // Some texts exceed 1024 characters, so the trace shows just their last 40.
        SCOPED_TRACE(text.size() > 40 ? text.substr(text.size() - 40) : text);
        // The longest expected result is 768 + 3 = 771 bytes, so the buffer never cuts one of
        // these cases.
        std::string out(1024, '\0');
        const int n = DWFromBase64(text, out.data(), out.size());
        if (bytes.empty()) {
            EXPECT_LE(n, 0);
            continue;
        }
        // Must come before the substr: a negative n would turn into a huge length there, and
        // ASSERT leaves the test at once.
        ASSERT_EQ(n, static_cast<int>(bytes.size()));
        EXPECT_EQ(out.substr(0, n), bytes);
    }
}

TEST(DWStrUtils, PrintfAppendsAndGrows) {
    std::string s = "abc";
    // The return value counts the characters added, here 1, and not the new total of 4.
    EXPECT_EQ(DWStringPrintf(&s, "%d", 5), 1);
    EXPECT_EQ(s, "abc5");
    // 31 characters plus the terminator just fill 32, and 32 characters no longer fit; the larger
    // lengths need far more room.
    for (int length : {31, 32, 100, 5000}) {
        SCOPED_TRACE(length);
        std::string out;
        EXPECT_EQ(DWStringPrintf(&out, "%s", std::string(length, 'x').c_str()), length);
        EXPECT_EQ(out, std::string(length, 'x'));
    }
    // The attempt reports the size it needs: 31 characters fit 32, 32 characters ask for 33.
    int size = 0;
    EXPECT_EQ(attempt(&size, std::string(31, 'y').c_str()), 31);
    EXPECT_EQ(size, 32);
    // size is both input and output and still holds 32 from the attempt before, so it is reset to
    // start from the same state.
    size = 0;
    EXPECT_EQ(attempt(&size, std::string(32, 'y').c_str()), -1);
    EXPECT_GT(size, 32);
    std::wstring w = L"w";
    // 70 wide characters plus "-9" make 72; the "w" already present is not counted.
    EXPECT_EQ(DWStringPrintf(&w, L"%ls-%d", std::wstring(70, L'z').c_str(), 9), 72);
    EXPECT_EQ(w, L"w" + std::wstring(70, L'z') + L"-9");
}

// Trimming happens before empty pieces are dropped: in " a , ,b " the middle piece is a blank,
// becomes empty and disappears unless keepEmpty is set. Empty text yields one empty piece with
// keepEmpty and none without.
TEST(DWStrUtils, SplitList) {
    struct {
        const char* text;
        const char* separators;
        // whole treats the separators as one string instead of a set: "x\r\ny" splits once with
        // it, but twice without it, leaving an empty piece between \r and \n.
        bool keepEmpty, trim, whole;
        // Limits how many characters of the text are looked at: with 3, "x\r\ny" is read as
        // "x\r\n", so the last piece is empty.
        size_t length;
        std::vector<std::string> expected;
    } cases[] = {
        {"a,,b", ",", true, false, false, std::string::npos, {"a", "", "b"}},
        {"a,,b", ",", false, false, false, std::string::npos, {"a", "b"}},
        {"a,", ",", true, false, false, std::string::npos, {"a", ""}},
        {"a,", ",", false, false, false, std::string::npos, {"a"}},
        {" a , ,b ", ",", false, true, false, std::string::npos, {"a", "b"}},
        {" a , ,b ", ",", true, true, false, std::string::npos, {"a", "", "b"}},
        {"", ",", true, false, false, std::string::npos, {""}},
        {"", ",", false, false, false, std::string::npos, {}},
        {"x\r\ny", "\r\n", false, false, true, std::string::npos, {"x", "y"}},
        {"x\r\ny", "\r\n", true, false, true, 3, {"x", ""}},
        {"x\r\ny", "\r\n", true, false, false, std::string::npos, {"x", "", "y"}},
        {"a;b,c", ";,", false, false, false, std::string::npos, {"a", "b", "c"}},
        {"a,b", ",", false, false, true, std::string::npos, {"a", "b"}},  // one character: flag
                                                                          // ignored
        {"abcdef", ",", false, false, false, 3, {"abc"}},
        // Runs of separators of a set count as one when empty pieces are dropped, and trimming
        // takes blanks, line feeds, carriage returns and tabs.
        {"a,;, ;b;;\t c \r\n,", ",;", false, true, false, std::string::npos, {"a", "b", "c"}},
        {" \t\r\n ; ,", ",;", false, true, false, std::string::npos, {}},
        {"one  two\t\tthree",
         " \t",
         false,
         true,
         false,
         std::string::npos,
         {"one", "two", "three"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' at '" + c.separators + "'");
        // The old element must be gone afterwards: the split replaces the list rather than adding
        // to it.
        std::vector<std::string> out = {"stale"};
        DWSplitList(out, c.text, std::string(c.separators), c.keepEmpty, c.trim, c.whole, c.length);
        EXPECT_EQ(out, c.expected);
    }
    std::vector<std::string> out;
    DWSplitList(out, "p q", " ", false, false);
    EXPECT_EQ(out, (std::vector<std::string>{"p", "q"}));
}

// Each statement runs in a child process that must exit with code 255; the empty pattern accepts
// any error output. GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(DWStrUtilsDeathTest, ContractViolationsAbort) {
    std::vector<std::string> out;
    EXPECT_EXIT(DWSplitList(out, "a", std::string(), false, false), ::testing::ExitedWithCode(255),
                "");
    EXPECT_EXIT(DWStringPrintf(static_cast<std::string*>(nullptr), "x"),
                ::testing::ExitedWithCode(255), "");
}

// Trimming works in place and leaves inner blanks alone. DWStrBeforeColon gives empty text both
// when the colon is missing and when it comes first, so a caller cannot tell the two apart.
TEST(DWStrUtils, TrimAndCut) {
    std::string s = "  \t ";
    DWTrim(s);
    EXPECT_EQ(s, "");
    s = " \r\na b\t\n";
    DWTrim(s);
    EXPECT_EQ(s, "a b");
    s = " a ";
    DWTrimLeft(s);
    EXPECT_EQ(s, "a ");
    EXPECT_EQ(DWStrBeforeColon("fullcone:udp"), "fullcone");
    EXPECT_EQ(DWStrBeforeColon("fullcone"), "");
    EXPECT_EQ(DWStrBeforeColon(":x"), "");
    // The scheme is matched without regard to case, but the result keeps the spelling of the
    // input.
    EXPECT_EQ(DWStripQueryStr("HTTP://h/p?q=1"), "HTTP://h/p");
    EXPECT_EQ(DWStripQueryStr("https://h/p"), "https://h/p");
    // Outside input: a wrong scheme fails softly instead of ending the process.
    EXPECT_EQ(DWStripQueryStr("ftp://h/p?q"), "");
    EXPECT_EQ(DWStripQueryStr(""), "");
    s = "a/b/c";
    DWReplaceChar(s, '/', '\\');
    EXPECT_EQ(s, "a\\b\\c");
    EXPECT_EQ(DWReplaceCharCopy("a\\b", '\\', '/'), "a/b");
}

TEST(DWStrUtils, CaseAndTests) {
    EXPECT_TRUE(DWStartsWithI("HTTP://Host", "http://"));
    EXPECT_TRUE(DWStartsWithI(std::string("HTTP://Host"), std::string("http://")));
    EXPECT_FALSE(DWStartsWithI("ht", "http"));
    EXPECT_FALSE(DWEqualsI("abc", "ABCD"));
    EXPECT_TRUE(DWEqualsI("abc", "ABC"));
    EXPECT_FALSE(DWEqualsI(std::string("\xC4"), "\xE4"));  // only A-Z fold
    EXPECT_TRUE(DWEndsWith("abc", ""));
    EXPECT_FALSE(DWEndsWith("c", "abc"));
    EXPECT_TRUE(DWEndsWith(std::string("abc"), std::string("bc")));
    EXPECT_FALSE(DWEndsWith("abc", "BC"));
    EXPECT_TRUE(DWEndsWithI("Method CN_CLI_SEARCHRESULT2", "cn_cli_searchresult2"));
    EXPECT_FALSE(DWEndsWithI("x", "xx"));
    EXPECT_TRUE(DWStartsWith("abc", ""));
    EXPECT_FALSE(DWStartsWith("ab", "abc"));
    EXPECT_TRUE(DWStringContains("abc", ""));
    EXPECT_TRUE(DWStringContains("abc", "bc"));
    EXPECT_FALSE(DWStringContains("abc", "B"));
    EXPECT_EQ(DWToLower("AbC\xC4"), "abc\xC4");
    EXPECT_EQ(DWToUpper("aBc-\xE4"), "ABC-\xE4");
    struct {
        const char* text;
        const char* needle;
        bool expected;
    } contains[] = {
        {"aab", "ab", true},  {"Keep-Alive", "keep-alive", true},
        {"ab", "abc", false}, {"anything", "", true},
        {"", "", true},       {"close", "keep", false},
    };
    for (const auto& c : contains) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
        // "aab" with "ab" is the case that needs a proper restart: the match begun at index 0
        // fails at the second 'a', and the search must go on from index 1, not 2.
        EXPECT_EQ(DWContainsI(c.text, c.needle, strlen(c.needle)), c.expected);
    }
    EXPECT_TRUE(DWStringIsPrintable(""));
    EXPECT_TRUE(DWStringIsPrintable("a b~"));
    EXPECT_FALSE(DWStringIsPrintable("a\tb"));
    EXPECT_FALSE(DWStringIsPrintable("\xC3\xA4"));
    EXPECT_TRUE(DWStringHasControlChars("a\x7f"));
    // Bytes from 0x80 up are neither printable nor control characters here, so the two checks are
    // not opposites of each other.
    EXPECT_FALSE(DWStringHasControlChars("a\xC3"));
    // The arguments are lower bound, value, upper bound, with both bounds inside the range.
    EXPECT_TRUE(DWInRange<int64_t>(1, 1, 3));
    EXPECT_TRUE(DWInRange<int64_t>(1, 3, 3));
    EXPECT_FALSE(DWInRange<int64_t>(1, 4, 3));
    EXPECT_EQ(DWDivideRoundUp(10, 3), 4u);
    EXPECT_EQ(DWDivideRoundUp(9, 3), 3u);
    // Two draws of the C library generator, 15 bits each, the first in the high half.
    srand(4242);
    // The draws are separate statements because C++ does not fix the order in which the operands
    // of | are evaluated. Seeding again with the same number then replays both for DWRandom.
    const int first = rand();
    const int second = rand();
    srand(4242);
    EXPECT_EQ(((first & 0x7FFF) << 15) | (second & 0x7FFF), DWRandom());
    // Two 15-bit halves make 30 bits, hence a result from 0 up to, but not including, 1 << 30.
    for (int i = 0; i < 100; ++i) {
        int32_t r = DWRandom();
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 1 << 30);
    }
}

TEST(DWStrUtils, Escapes) {
    // The backslash is doubled even when it is not listed, since unescaping could not be exact
    // otherwise; other characters are escaped only if the second argument names them.
    EXPECT_EQ(DWEscape("a\\b", ""), "a\\\\b");
    EXPECT_EQ(DWEscape("\t", "\t"), "\\t");
    EXPECT_EQ(DWEscape("\t", ""), "\t");
    EXPECT_EQ(DWEscape("a,b\n", ",\n"), "a\\,b\\n");
    // A lone backslash at the end is kept, while one before an unknown letter is dropped.
    EXPECT_EQ(DWUnescape("x\\"), "x\\");
    EXPECT_EQ(DWUnescape("\\q"), "q");
    EXPECT_EQ(DWUnescape("\\n\\r\\t\\\\"), "\n\r\t\\");
    for (const std::string text : {"", "a", "\\", "a,b\\c\n\r\t,,", "\\\\,\\"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DWUnescape(DWEscape(text, ",\n\r\t")), text);
    }
    // The comma at index 2 follows a backslash and is skipped, so the one at index 4 is found.
    EXPECT_EQ(DWFindUnescaped("a\\,b,c", ',', 0), 4);
    EXPECT_EQ(DWFindUnescaped("a\\,b", ',', 0), -1);
    EXPECT_EQ(DWFindUnescaped("a,b", ',', 2), -1);
    std::list<std::string> items = {"stale"};
    // Splitting looks at unescaped commas, pieces are trimmed, and empty ones are dropped, while
    // the escaped comma survives as plain text in ",b".
    DWParseEscapedList(items, " a ,\\,b,, ");
    EXPECT_EQ(items, (std::list<std::string>{"a", ",b"}));
    std::vector<std::string> vec;
    // The text holds two backslashes before the comma. They form one escaped backslash, so the
    // comma does separate; checking just the character before it would get this wrong.
    DWParseEscapedList(vec, "x\\\\,y");
    EXPECT_EQ(vec, (std::vector<std::string>{"x\\", "y"}));
}

TEST(DWStrUtils, Utf8AndUtf16) {
    struct {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // surrogate pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::u16string wide = u"stale";
        EXPECT_TRUE(DWUtf8ToWideString(wide, c.utf8));
        EXPECT_EQ(wide, c.utf16);
        std::string back = "stale";
        EXPECT_TRUE(DWWideStringToUtf8(back, c.utf16));
        EXPECT_EQ(back, c.utf8);
    }
    // Invalid input becomes U+FFFD, one per bad byte.
    struct {
        const char* utf8;
        std::u16string utf16;
    } invalid[] = {
        {"a\xFFz", u"a\uFFFDz"},
        {"\xC3", u"\uFFFD"},                                // cut sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.utf8);
        std::u16string wide;
        // Bad input still returns true, so the result does not tell callers that characters were
        // replaced.
        EXPECT_TRUE(DWUtf8ToWideString(wide, c.utf8));
        EXPECT_EQ(wide, c.utf16);
    }
    std::string lone;
    EXPECT_TRUE(DWWideStringToUtf8(lone, std::u16string(1, char16_t(0xD800)) + u"x"));
    EXPECT_EQ(lone, "\xEF\xBF\xBDx");

    char16_t buffer[4];
    EXPECT_TRUE(DWUtf8ToWide("abc", buffer, 4));
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_FALSE(DWUtf8ToWide("abcd", buffer, 4));  // no room for the terminator
    char narrow[4];
    // The size is in bytes and includes the terminator: U+00E4 takes two, so 2 + 1 + 1 just fit 4.
    // U+20AC takes three, and 3 + 1 + 1 do not fit.
    EXPECT_TRUE(DWWideToUtf8(u"\u00E4x", narrow, 4));
    EXPECT_STREQ(narrow, "\xC3\xA4x");
    EXPECT_FALSE(DWWideToUtf8(u"\u20ACx", narrow, 4));
    char16_t* array = nullptr;
    // The function allocates the array and the caller owns it; it must be released with delete[],
    // as must the one from DWWideToUtf8Alloc.
    EXPECT_TRUE(DWUtf8ToWideArray("hi", array));
    EXPECT_EQ(std::u16string(array), u"hi");
    delete[] array;
    char* out = nullptr;
    EXPECT_TRUE(DWWideToUtf8Alloc(u"hi", out));
    EXPECT_STREQ(out, "hi");
    delete[] out;
}

// The element types choose the conversion: numbers to text or text to numbers. The output is
// replaced and resized, from five stale entries to two, and text that is no number becomes 0
// instead of being left out, so positions still match.
TEST(DWStrUtils, TransformSequence) {
    std::vector<std::string> out(5, "stale");
    DWTransformSequence(std::vector<int64_t>{-1, 9000000000}, &out);
    EXPECT_EQ(out, (std::vector<std::string>{"-1", "9000000000"}));
    std::vector<unsigned> numbers;
    DWTransformSequence(std::vector<std::string>{"7", "x", " 12"}, &numbers);
    EXPECT_EQ(numbers, (std::vector<unsigned>{7, 0, 12}));
    std::vector<std::string> ints;
    DWTransformSequence(std::vector<int>{3}, &ints);
    EXPECT_EQ(ints, (std::vector<std::string>{"3"}));
}

// The login is cut at the first backslash, so "A\b\c" keeps "b\c" as the user, and an '@' has no
// special meaning. A missing or empty part is logged, yet both outputs are still set.
TEST_F(StrUtilsLogTest, SplitWindowsLogin) {
    DWLog::s_channelConfig.setFilterFromString("*,*");
    struct {
        const char* login;
        const char* domain;
        const char* user;
        const char* message;
    } cases[] = {
        {"CORP\\user1", "CORP", "user1", nullptr},
        {"user1", "", "user1", "No domain found"},
        {"user1@corp", "", "user1@corp", "No domain found"},
        {"\\user1", "", "user1", "Empty domain name in login '\\user1'"},
        {"CORP\\", "CORP", "", "Empty username in login 'CORP\\'"},
        {"A\\b\\c", "A", "b\\c", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        // Log text gathers across cases, so without this a message from an earlier case could
        // satisfy or break the checks of a later one.
        m_lines.clear();
        std::string domain = "x", user = "y";
        DWStrUtils::splitWindowsLogin(c.login, domain, user);
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(user, c.user);
        if (c.message) {
            EXPECT_NE(m_lines.find(c.message), std::string::npos) << m_lines;
        } else {
            // Rules out just info lines from that one source file; other log output is allowed.
            EXPECT_EQ(m_lines.find("[info] DWStrUtils.cpp"), std::string::npos) << m_lines;
        }
    }
}

// The bytes are taken as raw UTF-16 units, not decoded as text, so their number must be even.
// Three bytes are refused and the output stays as it was.
TEST_F(StrUtilsLogTest, ConvertStringToWstring) {
    std::u16string out = u"keep";
    EXPECT_FALSE(DWStrUtils::convertStringToWstring("abc", out));
    EXPECT_EQ(out, u"keep");
    EXPECT_NE(m_lines.find("Failed to convert due to improper source length 3, wchar size 2"),
              std::string::npos)
        << m_lines;
    // The explicit length 4 is needed because the zero byte would otherwise end the string after
    // "A". The low byte comes first: 0xAC, 0x20 is the unit 0x20AC.
    EXPECT_TRUE(DWStrUtils::convertStringToWstring(std::string("A\0\xAC\x20", 4), out));
    EXPECT_EQ(out, u"A\u20AC");
}

}  // namespace
