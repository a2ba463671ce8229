/*
 * Checks the JSON value classes with tables of literal texts and with randomly built values. In
 * most tests a helper parses a text into an owned value or an error message, and the value's
 * serialized form, end offset or equality is then compared with a fixed expectation. The object
 * tests change values in place, so they compute or clone what they need before the change. The
 * random tests near the end draw from a generator with a fixed seed and compare values by
 * equality, because the order of object members in the output is not fixed. One test switches the
 * process-wide numeric locale and sets it back to "C" at its end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>

#include "DWJson.h"
#include "TestSupport.h"

namespace {

using Value = std::unique_ptr<DWJsonData>;

// The unique_ptr takes over the raw pointer that parse returns. The checks here are not fatal, so
// null can come back after a failed parse, and a caller has to test the result before
// dereferencing it. A successful parse must also leave the error text empty.
Value parseOk(const std::string& text, uint32_t* end = nullptr) {
    std::string error;
    Value v(DWJsonData::parse(text, &error, end));
    EXPECT_TRUE(v != nullptr) << text << ": " << error;
    EXPECT_EQ("", error);
    return v;
}

// Hands back the message so that the caller can compare it in full or search it. If a parse
// succeeds against expectation, the unique_ptr still frees the value.
std::string parseError(const std::string& text) {
    std::string error;
    Value v(DWJsonData::parse(text, &error));
    EXPECT_TRUE(v == nullptr) << text;
    return error;
}

// Returns a copy of the string, because s points into v, which is destroyed when the function
// ends. For a value of another kind the failed check is recorded and an empty string is returned,
// so the caller's table loop goes on to its next row.
std::string stringValue(const std::string& text) {
    Value v = parseOk(text);
    const DWJsonString* s = DWJsonCast<DWJsonString>(v.get());
    EXPECT_TRUE(s != nullptr) << text;
    return s != nullptr ? s->getValue() : std::string();
}

}  // namespace

TEST(DWJsonParse, ErrorTextsAndOffsets) {
    // The largest uint32_t, 2^32 - 1, stands in the messages where the text ran out while a token
    // was still expected. An unterminated string is reported differently, with the length of the
    // text: the four bytes of "abc with its opening quote give offset 4.
    const std::string npos = "4294967295";
    // Offsets count bytes from the start of the whole text, with skipped whitespace and enclosing
    // containers included. In {"a":[1,}]} the array opens at 5, its number is at 6 and the comma
    // at 7, so the brace that cannot start a value is reported at 8, not at a position relative to
    // the array.
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "Reached end of string looking for token at offset " + npos},
        {" \t\r\n", "Reached end of string looking for token at offset " + npos},
        {"-", "strtod failed trying to parse number at offset 0"},
        {" -x", "strtod failed trying to parse number at offset 1"},
        {"+1", "Couldn't decide data type at offset 0"},
        {".5", "Couldn't decide data type at offset 0"},
        {"nul", "Malformed S_JSON_NULL at offset 0"},
        {"nulL", "Malformed S_JSON_NULL at offset 0"},
        {"tru", "Malformed boolean value at offset 0"},
        {" fals", "Malformed boolean value at offset 1"},
        {"[1,]", "Couldn't decide data type at offset 3"},
        {"[1 2]", "Malformed array, value followed by neither S_SEPARATOR nor S_END at offset 3"},
        {"[1", "Reached end of string immediately following array value at offset " + npos},
        {"{1:2}", "String didn't start with S_DELIMITER at offset 1"},
        {"{\"a\" 1}", "Object key not followed by S_KV_SEPARATOR at offset 5"},
        {"{\"a\":1, ", "Reached end of string looking for S_DELIMITER at offset " + npos},
        {"{\"a\"", "Reached end of string looking for OBJ_KV_SEPARATOR at offset " + npos},
        {"{\"a\": ", "Reached end of string looking for object value at offset " + npos},
        {"{\"a\":1", "Reached end of string immediately following object value at offset " + npos},
        {"{\"a\":1 ]",
         "Malformed object: value followed by neither S_OBJ_SEPARATOR nor S_END at offset 7"},
        {"{\"a\":[1,}]}", "Couldn't decide data type at offset 8"},
        {"\"abc", "Unterminated string at offset 4"},
        {"\"ab\\", "Unterminated string at offset 4"},
        {"\"\\u12",
         "Couldn't decode unicode escape string in json string, this value is probably "
         "corrupt."},
        {"\"\\u12g4\"",
         "Couldn't decode unicode escape string in json string, this value is "
         "probably corrupt."},
        {"x", "Couldn't decide data type at offset 0"},
        // Text that ends inside a container is an error, never a partial value.
        {"[", "Reached end of string looking for token at offset " + npos},
        {"[ ", "Reached end of string looking for token at offset " + npos},
        {"[1,", "Reached end of string looking for token at offset " + npos},
        {"{", "Reached end of string looking for S_DELIMITER at offset " + npos},
        {"{\"a\":1,", "Reached end of string looking for S_DELIMITER at offset " + npos},
        {"[[1],[2,", "Reached end of string looking for token at offset " + npos},
    };
    for (const auto& c : cases) {
        // All rows share one assertion, so the trace is what tells a failing row from the others.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error, parseError(c.text));
    }
}

// The kinds' own parsing constructors, called where a value of their kind must stand.
TEST(DWJsonParse, KindConstructorsReportTheirOwnErrors) {
    // Parsing through DWJsonData::parse reports an empty text or an unknown first byte before a
    // kind is chosen, as the previous test shows. These messages therefore appear only when a
    // constructor is called directly on such a text.
    const std::string npos = "4294967295";
    struct {
        const char* kind;
        std::string text;
        std::string error;
    } cases[] = {
        {"null", " ", "Reached end of string while trying to parse S_JSON_NULL at offset " + npos},
        {"number", "", "Reached end of string looking for number at offset " + npos},
        {"bool", "\t", "Reached end of string looking for boolean value at offset " + npos},
        {"array", "", "Reached end of string looking for S_START at offset " + npos},
        {"array", " x", "Array doesn't start with S_START at offset 1"},
        {"object", "  ", "Reached end of string looking for S_START at offset " + npos},
        {"object", "[]", "Object doesn't start with S_START at offset 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
        uint32_t offset = 0;
        std::string error;
        // Copied into a std::string so that the comparisons below look at characters, not at
        // pointer values. The object built in the chosen branch lives for that one statement, and
        // its error text is what remains to be checked.
        const std::string kind = c.kind;
        if (kind == "null")
            DWJsonNull value(c.text, offset, error);
        else if (kind == "number")
            DWJsonNumber value(c.text, offset, error);
        else if (kind == "bool")
            DWJsonBool value(c.text, offset, error);
        else if (kind == "array")
            DWJsonArray value(c.text, offset, error);
        else
            DWJsonObject value(c.text, offset, error);
        EXPECT_EQ(c.error, error);
    }
}

// The end offset is the position just past the value: leading whitespace counts, trailing
// whitespace does not, so " 42 " ends at 3. Bytes that follow are no error, and "1 2" yields 1
// with end 1. With a repeated key the last value wins. An unknown escape such as \q keeps its
// backslash, giving two characters, and the backslash is then doubled on output.
TEST(DWJsonParse, ValuesAndEndOffsets) {
    struct {
        std::string text;
        std::string compact;
        uint32_t end;
    } cases[] = {
        {" 42 ", "42", 3},
        {"1 2", "1", 1},
        {"007", "7", 3},
        {"-0.5e1x", "-5", 6},
        {"0x1", "0", 1},  // hexadecimal is no number form
        {"1e", "1", 1},   // a bare exponent letter is not converted
        {"1.", "1", 2},
        {"-1E+2", "-100", 5},
        {"1e999", "1e999", 5},  // too large: infinity
        {"truex", "true", 4},   // bytes after a literal are the caller's to judge
        {"false", "false", 5},
        {" null", "null", 5},
        {"[]", "[]", 2},
        {"[ 1 , \"a\" , [ ] ]", "[1,\"a\",[]]", 17},
        {"{ }", "{}", 3},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}", 13},
        {"\"\\q\"", "\"\\\\q\"", 4},
        {"{\"x\":{\"y\":[null,{}]}} trailing", "{\"x\":{\"y\":[null,{}]}}", 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t end = 0;
        Value v = parseOk(c.text, &end);
        ASSERT_TRUE(v != nullptr);
        // Without an argument serialize writes the compact form, which normalizes the number as
        // well: 007 comes out as 7 and -0.5e1 as -5.
        EXPECT_EQ(c.compact, v->serialize());
        EXPECT_EQ(c.end, end);
    }
}

// After the first value the rest starts with the newline in front of [2], which the next parse
// skips as leading whitespace. The last value ends exactly at the end of the text, so the rest
// becomes empty and the loop stops.
TEST(DWJsonParse, SeveralValuesFromOneTextThroughTheEndOffset) {
    const std::string text = "{\"a\":1}\n[2]\n\"three\"";
    std::vector<std::string> seen;
    std::string rest = text;
    while (!rest.empty()) {
        uint32_t end = 0;
        std::string error;
        Value v(DWJsonData::parse(rest, &error, &end));
        // Leaves the loop on a failed parse, since there is no value to serialize. The comparison
        // after the loop then fails because values are missing from the list.
        if (v == nullptr) break;
        seen.push_back(v->serialize());
        rest = rest.substr(end);
    }
    EXPECT_EQ((std::vector<std::string>{"{\"a\":1}", "[2]", "\"three\""}), seen);
}

TEST(DWJsonParse, StringEscapes) {
    struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},
        {"\"\\u20ac\"", "\xE2\x82\xAC"},
        {"\"\\u0041\"", "A"},
        {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},  // surrogates one by one
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"\\q\"", "\\q"},
        {"\"\\\"\\/\\\\\"", "\"/\\"},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"\"raw\ttab\nline\x01\xff\"", "raw\ttab\nline\x01\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.bytes, stringValue(c.text));
    }
}

// Input from peers and files may nest without bound: the parser must refuse, not overflow.
TEST(DWJsonParse, DeepNestingIsAnErrorNotACrash) {
    // None of these containers is closed, so a parser that read to the end would report the end of
    // the string. Getting the nesting message shows that it gave up at the limit.
    EXPECT_NE(std::string::npos, parseError(std::string(100000, '[')).find("Nesting deeper"));
    std::string objects;
    // Objects count towards the same depth as arrays, so they are tried separately.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_NE(std::string::npos, parseError(objects).find("Nesting deeper"));

    // The limit itself still parses.
    std::string deepest =
        std::string(DWJsonData::S_MAX_DEPTH, '[') + std::string(DWJsonData::S_MAX_DEPTH, ']');
    Value v = parseOk(deepest);
    ASSERT_TRUE(v != nullptr);
    EXPECT_EQ(deepest, v->serialize());
    // The brackets at offsets 0 to 511 use up the 512 levels, and the one at offset 512 is
    // refused. The number is spelled out in the message, so a change of S_MAX_DEPTH needs a change
    // here too.
    EXPECT_EQ("Nesting deeper than 512 levels at offset 512", parseError("[" + deepest + "]"));
}

TEST(DWJsonParse, ErrorPointersMayBeNull) {
    // The failing case matters most, because that is where the parser has a message and an offset
    // to report but nowhere to put them. It returns null, so there is nothing to free.
    EXPECT_EQ(nullptr, DWJsonData::parse("[1,"));
    Value v(DWJsonData::parse("[1]"));
    EXPECT_TRUE(v != nullptr);
}

// Output escapes less than input accepts: a slash is written plainly although \/ can be read, and
// 0x7F and bytes from 0x80 up pass through unchanged, even a lone 0xFF that is not valid UTF-8.
TEST(DWJsonSerialize, StringEscapesOnOutput) {
    struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"a\tb", "\"a\\tb\""},
        {"\b\f\n\r\"\\", "\"\\b\\f\\n\\r\\\"\\\\\""},
        {"a/b", "\"a/b\""},
        {"\xC3\xA9\xff", "\"\xC3\xA9\xff\""},
        // Other control bytes as \u escapes, so that the output stays valid JSON.
        {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DWJsonString s(c.bytes);
        EXPECT_EQ(c.text, s.serialize());
        // Reads the expected text back, so each row also proves that its escapes lose nothing,
        // including the zero byte.
        EXPECT_EQ(c.bytes, stringValue(c.text));
    }
}

// Up to 2^53 in magnitude an integral double is written digit by digit; beyond that 15 significant
// digits are used. 9007199254740994 is the next double after 2^53 and already comes out rounded as
// 9.00719925474099e+15. JSON has no infinity, so 1e999 is written, which overflows to infinity
// again when read. NaN becomes null and thus does not come back as a number.
TEST(DWJsonSerialize, Numbers) {
    struct {
        double value;
        std::string text;
    } cases[] = {
        {0.1, "0.1"},
        {3, "3"},
        {-2.5, "-2.5"},
        {0, "0"},
        {-0.0, "-0"},
        {1e20, "1e+20"},
        {1.5e-7, "1.5e-07"},
        {123456.789, "123456.789"},
        // Integral values up to 2^53 are written exactly (microsecond times, byte counters).
        {1700000000123456.0, "1700000000123456"},
        {9007199254740992.0, "9007199254740992"},
        {-9007199254740992.0, "-9007199254740992"},
        {9007199254740994.0, "9.00719925474099e+15"},
        {1.0 / 3.0, "0.333333333333333"},
        {INFINITY, "1e999"},
        {-INFINITY, "-1e999"},
        {NAN, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, DWJsonNumber(c.value).serialize());
    }
    // Two of these have 16 digits, so 15 significant digits would change them: 1700000000123456
    // would turn into 1.70000000012346e+15. The conversion to double is exact because none exceeds
    // 2^53 in magnitude.
    for (int64_t exact : {int64_t{1} << 53, int64_t{1700000000123456}, int64_t{-123456789012345}}) {
        Value v = parseOk(DWJsonNumber(static_cast<double>(exact)).serialize());
        ASSERT_TRUE(v != nullptr);
        EXPECT_EQ(static_cast<double>(exact), DWJsonCast<DWJsonNumber>(v.get())->getValue());
    }
}

// Non-integral numbers must print exactly as C's "%.15g" would, whatever the process locale.
TEST(DWJsonSerialize, NumbersMatchPrintfAndIgnoreTheLocale) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const char* commaLocale = nullptr;
    // Looks for an installed locale that writes a decimal comma; setlocale returns null for a name
    // the system lacks. With none of them present the test still compares the digits, but under
    // the "C" locale alone.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            commaLocale = name;
            break;
        }
    }
    for (int i = 0; i < 2000; ++i) {
        // Magnitudes reach up to 1e31 and go far below 1, so "%.15g" produces its plain form as
        // well as its exponent form.
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0)
            continue;  // written exactly, not in "%.15g"
        char expected[64];
        // snprintf takes its decimal point from the locale, so the expectation has to be printed
        // under "C". The comma locale is set again before the number is serialized; otherwise the
        // writer would not be tested under it. A writer that followed the locale would give 0,5
        // where 0.5 is expected.
        std::setlocale(LC_NUMERIC, "C");
        std::snprintf(expected, sizeof expected, "%.15g", value);
        if (commaLocale != nullptr) std::setlocale(LC_NUMERIC, commaLocale);
        ASSERT_EQ(expected, DWJsonNumber(value).serialize());
        Value back = parseOk(expected);
        ASSERT_TRUE(back != nullptr);
        ASSERT_EQ(std::strtod(expected, nullptr), DWJsonCast<DWJsonNumber>(back.get())->getValue());
    }
    // The locale belongs to the process, and would otherwise still hold for tests that run later
    // in it.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(DWJsonSerialize, IndentedForms) {
    Value v = parseOk("{\"a\":1,\"b\":[true]}");
    ASSERT_TRUE(v != nullptr);
    const std::string text = v->serialize(0);
    // Member order is the hash table's; either order is right.
    const std::string aFirst = "{\n  \"a\":1,\n  \"b\":\n  [\n    true\n  ]\n}";
    const std::string bFirst = "{\n  \"b\":\n  [\n    true\n  ],\n  \"a\":1\n}";
    EXPECT_TRUE(text == aFirst || text == bFirst) << text;

    // The argument is a nesting level, not a number of spaces: each level adds two, so level 3
    // puts six in front of 7. The first line is indented too. A container that is an object member
    // starts on a line of its own below its key, while a scalar stays beside the key. Empty
    // containers are not opened up, and a negative level gives the compact form.
    struct {
        std::string json;
        int indent;
        std::string text;
    } cases[] = {
        {"[]", 2, "    []"},
        {"{}", 1, "  {}"},
        {"{\"e\":{}}", 0, "{\n  \"e\":\n  {}\n}"},
        {"[1,[2]]", 0, "[\n  1,\n  [\n    2\n  ]\n]"},
        {"[{\"k\":\"v\"}]", 1, "  [\n    {\n      \"k\":\"v\"\n    }\n  ]"},
        {"7", 3, "      7"},
        {"[1,[2]]", -5, "[1,[2]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Value value = parseOk(c.json);
        ASSERT_TRUE(value != nullptr);
        EXPECT_EQ(c.text, value->serialize(c.indent));
        // The added line breaks and spaces must be pure whitespace to the parser, so the indented
        // text has to give an equal value.
        Value back = parseOk(c.text);
        ASSERT_TRUE(back != nullptr);
        EXPECT_TRUE(back->equals(value.get()));
    }
}

// The kind is compared as well as the content, so 1 differs from true and [] from {}. Numbers
// compare by value, which makes 1 equal to 1.0 and 0 equal to -0. Arrays depend on order, objects
// do not.
TEST(DWJsonValues, Equality) {
    struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
        {"[1,2]", "[2,1]", false},
        {"1", "true", false},
        {"1", "1.0", true},
        {"0", "-0", true},
        {"null", "null", true},
        {"null", "false", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"a \"", false},
        {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
        {"{\"a\":1,\"b\":1}", "{\"a\":1}", false},
        {"{\"a\":[{}]}", "{\"a\":[{}]}", true},
        {"[]", "{}", false},
        {"[1]", "[1,1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        Value a = parseOk(c.a);
        Value b = parseOk(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(c.equal, a->equals(b.get()));
        // Checked in both directions because a comparison that merely looked up its own members
        // would find {"a":1} equal to {"a":1,"b":1} from one side.
        EXPECT_EQ(c.equal, b->equals(a.get()));
    }
}

TEST(DWJsonValues, CloneIsIndependentAndObjectOperationsOwnTheirValues) {
    Value original = parseOk("{\"a\":[1,{\"b\":\"c\"}],\"d\":null}");
    ASSERT_TRUE(original != nullptr);
    Value copy(original->clone());
    EXPECT_TRUE(copy->equals(original.get()));
    DWJsonObject* object = DWJsonCast<DWJsonObject>(copy.get());
    ASSERT_TRUE(object != nullptr);
    // The object takes over the new value, so the test does not delete it. The same holds for the
    // value given to target below.
    object->replace("d", new DWJsonBool(true));
    object->remove("a");
    // Removing a key that is not there changes nothing.
    object->remove("missing");
    EXPECT_EQ("{\"d\":true}", copy->serialize());
    // The original still has both members, so the changes above reached the copy alone.
    EXPECT_EQ(2u, DWJsonCast<DWJsonObject>(original.get())->size());

    DWJsonObject target;
    target.replace("old", new DWJsonNumber(1));
    // copyFrom replaces the whole content: "old" has to be gone, or the two would not be equal.
    target.copyFrom(*DWJsonCast<DWJsonObject>(original.get()));
    EXPECT_TRUE(target.equals(original.get()));
    // Copying an object onto itself must keep its members, which fails if the target is emptied
    // before the source is read.
    target.copyFrom(target);
    EXPECT_TRUE(target.equals(original.get()));
}

// Erasing destroys the elements it takes (the sanitizer build sees a leak or a double free) and
// keeps the order of the rest; a position or count past the end is no error.
TEST(DWJsonValues, ArrayEraseTakesOneElementOrTheFront) {
    // The last array rows show how the two calls treat numbers past the end: erase(3) on three
    // elements leaves them alone, while eraseFront(4) takes as many as there are and leaves [].
    struct {
        const char* before;
        bool front;  // eraseFront(count), else erase(index)
        size_t n;
        const char* after;
    } cases[] = {
        {"[1,[2],{\"a\":3}]", false, 0, "[[2],{\"a\":3}]"},
        {"[1,[2],{\"a\":3}]", false, 1, "[1,{\"a\":3}]"},
        {"[1,[2],{\"a\":3}]", false, 2, "[1,[2]]"},
        {"[1,[2],{\"a\":3}]", false, 3, "[1,[2],{\"a\":3}]"},
        {"[]", false, 0, "[]"},
        {"[1,[2],{\"a\":3}]", true, 0, "[1,[2],{\"a\":3}]"},
        {"[1,[2],{\"a\":3}]", true, 2, "[{\"a\":3}]"},
        {"[1,[2],{\"a\":3}]", true, 4, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + (c.front ? " front " : " at ") + std::to_string(c.n));
        Value value = parseOk(c.before);
        DWJsonArray* array = DWJsonCast<DWJsonArray>(value.get());
        ASSERT_TRUE(array != nullptr);
        if (c.front)
            array->eraseFront(c.n);
        else
            array->erase(c.n);
        // Serialized through the owning value, which shows that the array was changed in place and
        // not in a copy.
        EXPECT_EQ(c.after, value->serialize());
    }
}

// The diff is called on the older object. Updates hold what is new or changed, and go down into
// nested objects: b.c went from 1 to 3, so {"b":{"c":3}} appears, while the unchanged a is left
// out. Deletions repeat the nesting and mark a vanished key with null, here b.d.
TEST(DWJsonDiff, ExampleRoundTrips) {
    Value older = parseOk("{\"a\":1,\"b\":{\"c\":1,\"d\":2}}");
    Value newer = parseOk("{\"a\":1,\"b\":{\"c\":3},\"e\":true}");
    ASSERT_TRUE(older && newer);
    DWJsonObject updates;
    DWJsonObject deletions;
    DWJsonCast<DWJsonObject>(older.get())
        ->computeDiff(DWJsonCast<DWJsonObject>(newer.get()), &updates, &deletions);
    Value expectedUpdates = parseOk("{\"b\":{\"c\":3},\"e\":true}");
    Value expectedDeletions = parseOk("{\"b\":{\"d\":null}}");
    EXPECT_TRUE(updates.equals(expectedUpdates.get())) << updates.serialize();
    EXPECT_TRUE(deletions.equals(expectedDeletions.get())) << deletions.serialize();

    // The older object itself is changed from here on, which is why both halves of the diff are
    // computed and checked first.
    DWJsonObject* result = DWJsonCast<DWJsonObject>(older.get());
    result->mergeUpdates(&updates);
    result->applyDeletions(&deletions);
    EXPECT_TRUE(result->equals(newer.get())) << result->serialize();
}

TEST(DWJsonDiff, MergeAndDeletionRules) {
    Value target = parseOk("{\"a\":{\"x\":1,\"y\":2},\"b\":1,\"c\":\"keep\",\"d\":{\"z\":1}}");
    // Where both sides hold an object the merge goes into it, so a.y survives this step and a.x
    // becomes 5. Where the kinds differ the new value replaces the old, as with b. A null is
    // stored as an ordinary value here, so n is added and not deleted.
    Value updates = parseOk("{\"a\":{\"x\":5},\"b\":{\"now\":\"object\"},\"n\":null}");
    // A null removes its key, and an object leads down a level: a.y disappears. Anything else has
    // no effect, so the 7 leaves c in place. Keys the target lacks, d.q and missing, are passed
    // over.
    Value deletions = parseOk("{\"a\":{\"y\":null},\"c\":7,\"d\":{\"q\":null},\"missing\":null}");
    DWJsonObject* t = DWJsonCast<DWJsonObject>(target.get());
    t->mergeUpdates(DWJsonCast<DWJsonObject>(updates.get()));
    t->applyDeletions(DWJsonCast<DWJsonObject>(deletions.get()));
    // A null argument for either call stands for no changes.
    t->mergeUpdates(nullptr);
    t->applyDeletions(nullptr);
    Value expected = parseOk(
        "{\"a\":{\"x\":5},\"b\":{\"now\":\"object\"},\"c\":\"keep\",\"d\":{\"z\":1},\"n\":null}");
    EXPECT_TRUE(t->equals(expected.get())) << t->serialize();
}

namespace {

// Random values whose numbers and strings survive the text exactly: numbers with at most 15
// significant digits, strings of valid UTF-8 (python reads UTF-8) with control bytes.
class RandomJson {
public:
    explicit RandomJson(uint32_t seed) : m_random(seed) {}

    DWJsonData* value(int depth) {
        // Kinds 0 to 3 are scalars, 4 is an array and 5 an object. Below depth 3 the choice is cut
        // to the scalars, which ends the recursion: containers occur at depths 0 to 3 and their
        // innermost elements at depth 4.
        const int kind = pick(depth > 3 ? 4 : 6);
        switch (kind) {
            case 0:
                return new DWJsonNull();
            case 1:
                return new DWJsonBool(pick(2) == 1);
            case 2:
                return number();
            case 3:
                return new DWJsonString(text());
            case 4: {
                DWJsonArray* array = new DWJsonArray();
                for (int i = pick(5); i > 0; --i) array->push_back(value(depth + 1));
                return array;
            }
            default: {
                DWJsonObject* object = new DWJsonObject();
                // Keys are random and may repeat or be empty. A repeated key replaces the earlier
                // value, so the object can end up with fewer members than were drawn.
                for (int i = pick(5); i > 0; --i) object->replace(text(), value(depth + 1));
                return object;
            }
        }
    }

    // Gives an object at the top, as the diff test needs, with at most seven draws. Its members
    // start at depth 1, just as they would inside value(0).
    DWJsonObject* object() {
        DWJsonObject* object = new DWJsonObject();
        for (int i = pick(8); i > 0; --i) object->replace(text(), value(1));
        return object;
    }

private:
    // Returns 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    DWJsonData* number() {
        switch (pick(4)) {
            case 0:
                return new DWJsonNumber(pick(2000) - 1000);
            case 1:
                return new DWJsonNumber(static_cast<double>(m_random() >> 11));  // < 2^53
            case 2:
                // Dividing by 1024 is exact in binary and ends after at most ten decimals, as
                // 1/1024 = 0.0009765625 does. With at most three digits before the point, 15
                // significant digits are enough.
                return new DWJsonNumber((pick(2000000) - 1000000) / 1024.0);
            default: {
                char text[64];
                // A random double may need 17 digits to be read back unchanged. Printing it with
                // 15 and reading that text gives a double that the writer can reproduce.
                std::snprintf(text, sizeof text, "%.15g",
                              std::uniform_real_distribution<double>(-1e6, 1e6)(m_random) *
                                  std::pow(10.0, pick(40) - 20));
                return new DWJsonNumber(std::strtod(text, nullptr));
            }
        }
    }

    std::string text() {
        // The pieces cover quotes, backslashes, control bytes, structural characters and UTF-8
        // sequences of two to four bytes. Multi-byte sequences are single entries, so that joining
        // pieces cannot split one.
        static const char* const pieces[] = {"a",
                                             "Z",
                                             "0",
                                             " ",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\t",
                                             "\n",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "key",
                                             "{",
                                             "]",
                                             ","};
        std::string s;
        for (int i = pick(7); i > 0; --i) s += pieces[pick(sizeof pieces / sizeof pieces[0])];
        return s;
    }

    std::mt19937 m_random;
};

}  // namespace

// Every compact and indented output reads back equal, and python's json module (the reference
// reader) accepts it and reads the same value.
TEST(DWJsonRoundTrip, RandomValuesAgainstOwnReaderAndPython) {
    RandomJson random(2024);
    std::vector<Value> values;
    std::string documents;
    for (int i = 0; i < 300; ++i) {
        Value v(random.value(0));
        // One compact form and two starting levels. The comparison uses equals and not the text,
        // since the member order may change on the way.
        for (int indent : {-1, 0, 2}) {
            const std::string text = v->serialize(indent);
            Value back = parseOk(text);
            ASSERT_TRUE(back != nullptr) << text;
            ASSERT_TRUE(back->equals(v.get())) << text << "\n" << back->serialize();
        }
        documents += v->serialize(i % 2 == 0 ? -1 : 1);
        // The separator holds a raw 0x1E byte. Inside a string the writer would escape that byte,
        // so the separator cannot occur within a document.
        documents += "\n\x1e\n";
        values.push_back(std::move(v));
    }

    // The check with our own reader has already run by now, so without python only the second half
    // is skipped.
    if (!DWTest::haveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    const std::string path = DWTest::makeTempDir("json") + "/documents.txt";
    DWTest::writeFile(path, documents);
    // The text ends with a separator, so the split leaves an empty last piece, which [:-1] drops.
    // ensure_ascii=False matters: otherwise python would write characters above U+FFFF as
    // surrogate pairs, which the parser turns into six bytes instead of four, and the strings
    // would differ. allow_nan=False makes the script fail on infinity or NaN. dumps escapes
    // newlines, so each document takes one output line.
    const std::string script =
        "import json, sys\n"
        "docs = open(sys.argv[1], encoding='utf-8').read().split('\\n\\x1e\\n')[:-1]\n"
        "for d in docs:\n"
        "    print(json.dumps(json.loads(d), ensure_ascii=False, allow_nan=False))\n";
    int status = -1;
    const std::string output = DWTest::runAndCapture({"python3", "-c", script, path}, &status);
    ASSERT_EQ(0, status) << output;
    std::istringstream lines(output);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
        // Keeps surplus output lines from indexing past the values; the check after the loop
        // catches missing ones.
        ASSERT_LT(index, values.size());
        Value fromPython = parseOk(line);
        ASSERT_TRUE(fromPython != nullptr) << line;
        EXPECT_TRUE(fromPython->equals(values[index].get()))
            << values[index]->serialize() << "\npython: " << line;
        ++index;
    }
    EXPECT_EQ(values.size(), index);
}

TEST(DWJsonRoundTrip, RandomDiffsApplyToTheNewerObject) {
    RandomJson random(99);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<DWJsonObject> older(random.object());
        // clone returns the base type, but the clone of an object is itself an object, so the
        // static_cast holds.
        std::unique_ptr<DWJsonObject> newer(static_cast<DWJsonObject*>(older->clone()));
        std::unique_ptr<DWJsonObject> changes(random.object());
        newer->mergeUpdates(changes.get());
        // Merging adds or overwrites members but does not take any away, so a removal is made in
        // every third round to give the diff something to delete. The key comes from older and is
        // still present in newer after the merge.
        if (!older->empty() && i % 3 == 0) newer->remove(older->begin()->first);
        DWJsonObject updates;
        DWJsonObject deletions;
        older->computeDiff(newer.get(), &updates, &deletions);
        // Applied to older in the same order as in the example test, while newer stays untouched
        // as the reference.
        older->mergeUpdates(&updates);
        older->applyDeletions(&deletions);
        ASSERT_TRUE(older->equals(newer.get())) << older->serialize() << "\n" << newer->serialize();
    }
}
