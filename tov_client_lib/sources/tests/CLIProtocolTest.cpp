// The DWP peer protocol's texts as they go on the wire, the method test, and the range test of
// GETDATA and DATA heads (which once added offset and length and let a huge length pass).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "CLIProtocol.h"
#include "DWData.h"

namespace {

using namespace CLIProtocol::DwpSource;
using SV = AuthStatus::StatusValue;

// Each row pairs a built message with its full text, so the test pins field order, line ends and
// the closing blank line. The names come out in lower case and in alphabetical order, whatever the
// order of the arguments: createMessage(5, 6) for a DATA head writes length:6 before offset:5. The
// flag before the last identifier picks its field, hash when false and fileid when true, and
// filesize carries the suffix WD.
TEST(CLIProtocolTest, MessagesOnTheWire) {
    struct Case {
        const char* name;
        std::string built;
        const char* wire;
    } cases[] = {
        {"connect by hash", CliCliConnect::createMessage("u1", 7, "http://h/f", false, "ab", 4096),
         "DWP/1.0 "
         "CLI_CLI_CONNECT\r\ncustomerid:7\r\nfilesize:4096WD\r\nhash:ab\r\nurl:http://h/f\r\n"
         "user:u1\r\n\r\n"},
        {"connect by file id", CliCliConnect::createMessage("u1", -3, "u", true, "ver", 0),
         "DWP/1.0 CLI_CLI_CONNECT\r\ncustomerid:-3\r\nfileid:ver\r\nfilesize:0WD\r\nurl:u\r\n"
         "user:u1\r\n\r\n"},
        {"authorized", AuthStatus::createAuthorizedMessage("u2", 7, "http://h/f", true, "ver"),
         "DWP/1.0 AUTH_STATUS\r\ncustomerid:7\r\nfileid:ver\r\nstatus:Authorized\r\n"
         "url:http://h/f\r\nuser:u2\r\nwrappeddata:1\r\n\r\n"},
        {"declined", AuthStatus::createDeclinedMessage(),
         "DWP/1.0 AUTH_STATUS\r\nstatus:Declined\r\n\r\n"},
        {"refusal", AuthStatus::createMessage(Refusal::invalidRange(5000000, 1)),
         "DWP/1.0 AUTH_STATUS\r\nstatus:invalid offset/length (5000000, 1)\r\n\r\n"},
        {"getdata", CliCliGetData::createMessage(1048576, 9223372036854775000, 2097152),
         "DWP/1.0 CLI_CLI_GETDATA\r\nlength:9223372036854775000\r\noffset:1048576\r\n"
         "shareableprogress:2097152\r\n\r\n"},
        {"data", CliCliData::createMessage(5, 6),
         "DWP/1.0 CLI_CLI_DATA\r\nlength:6\r\noffset:5\r\n\r\n"},
        {"switch", CliCliSwitch::createMessage("ver2"),
         "DWP/1.0 CLI_CLI_SWITCH\r\nfileid:ver2\r\n\r\n"},
        {"disconnect", CliCliDisconnect::createMessage("reset in 'IDLE'"),
         "DWP/1.0 CLI_CLI_DISCONNECT\r\nreason:reset in 'IDLE'\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.wire, c.built);
        // What a peer reads back.
        DWData parsed;
        // deserialize returns how much of the text it used. A result equal to the whole size shows
        // that the head was recognised as complete and that nothing was left over to be taken for
        // payload.
        EXPECT_EQ(c.built.size(), parsed.deserialize(c.built));
    }
    // The wire carries wrappeddata:1 in lower case, yet the lookup by WrappedData must find it and
    // read 1 as true. This message names the file by hash, while the table's authorized row uses a
    // file id.
    DWData authorized;
    authorized.deserialize(AuthStatus::createAuthorizedMessage("u", 1, "x", false, "h"));
    EXPECT_TRUE(authorized.getBool("WrappedData"));
}

// Peers receive these words as they stand, so changing one changes the protocol. Texts that end in
// a space or a colon and a space are openings to which a detail is added, and their trailing blank
// is part of what is compared.
TEST(CLIProtocolTest, TheTwentyStatusValuesAndTheRefusals) {
    // The position in this list is the only link to the expected text, so a value added or moved
    // here needs the same change in the list below.
    const std::string values[] = {
        SV::AUTHORIZED.toString(),
        SV::DECLINED.toString(),
        SV::ALREADY_CONNECTED.toString(),
        SV::MAX_ACTIVE_SHARES.toString(),
        SV::NO_SUCH_FILE.toString(),
        SV::EXPECTED_CID.toString(),
        SV::RATIO_EXCEEDED.toString(),
        SV::DONT_SHARE.toString(),
        SV::UPLOADS_PAUSED.toString(),
        SV::COULD_NOT_OPEN_FILE.toString(),
        SV::MISSING_USER.toString(),
        SV::MISSING_CUSTOMER_ID.toString(),
        SV::MISSING_URL.toString(),
        SV::MISSING_HASH_OR_FILE_ID.toString(),
        SV::BOTH_HASH_AND_FILE_ID.toString(),
        SV::NO_HELPCONNECT.toString(),
        SV::NO_FILE_ATTRIBUTES.toString(),
        SV::FILE_ID_MISMATCH.toString(),
        SV::HASH_MISMATCH.toString(),
        SV::SIMPLE_DOWNLOAD_MODE.toString(),
    };
    const std::string expected[] = {"Authorized",
                                    "Declined",
                                    "Already connected",
                                    "have max number of active shares already",
                                    "we don't have a file with ",
                                    "we have a file, but expected cid ",
                                    "peer UL/DL ratio exceeded",
                                    "dontshare is set",
                                    "uploads paused by user",
                                    "could not open file",
                                    "missing User",
                                    "missing CustomerId",
                                    "missing URL",
                                    "missing Hash or FileId",
                                    "both Hash and FileId set",
                                    "didn't request HELPCONNECT",
                                    "Couldn't get FileAttributes for ",
                                    "fileId mismatch: ",
                                    "hash mismatch: ",
                                    "in simple download mode"};
    // This has to be an ASSERT: the loop below runs to the size of values and would read past the
    // end of a shorter expected list.
    ASSERT_EQ(std::size(expected), std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(expected[i], values[i]);

    // The refusals put their numbers into the text in argument order. This wording differs from
    // the invalid offset/length text of the wire table, so the two cases can be told apart.
    EXPECT_EQ("unexpected offset/length (0, 7)", Refusal::unexpectedRange(0, 7));
    EXPECT_EQ("32 neck and neck: requesting up to 3000000 but progress only 2000000",
              Refusal::neckAndNeck(3000000, 2000000));
    EXPECT_EQ(
        "33 reverse declined: requesting up to 3000000 but progress only 2000000 and "
        "we're 'COMPLETE'",
        Refusal::reverseDeclined(3000000, 2000000, "COMPLETE"));
    // The three numbers are the requested end, the progress and the end of the hash block. Here
    // progress has passed the request (2050000 against 2000000) but not the end of the second 1
    // MiB block, 2 * 1048576 = 2097152.
    EXPECT_EQ(
        "34 incomplete hash block: requesting up to 2000000 and progress 2050000 but end "
        "of hash block is 2097152",
        Refusal::incompleteHashBlock(2000000, 2050000, 2097152));
    EXPECT_EQ("74 don't have the DWMD file yet.", Refusal::noIntegrityData());
    // Each text ends in a full stop with no separator, so texts for several blocks can simply be
    // joined. Block numbers start at 0.
    EXPECT_EQ("75 hashblock #0 failed hash verify.75 hashblock #1 failed hash verify.",
              Refusal::hashBlockFailed(0) + Refusal::hashBlockFailed(1));
}

// A head matches when it ends with the method, so the version in front is optional and a trailing
// X spoils the match. The delicate row is GETDATA against S_DATA: both end in the same four
// letters, but a request must not be taken for a data head. The empty line checks a text shorter
// than the suffix.
TEST(CLIProtocolTest, MethodsAreSuffixesInAnyCase) {
    struct Case {
        const char* startLine;
        const char* method;
        bool is;
    } cases[] = {
        {"DWP/1.0 CLI_CLI_GETDATA", S_GETDATA, true},
        {"dwp/1.0 cli_cli_getdata", S_GETDATA, true},
        {"DWP/1.0 CLI_CLI_GETDATA", S_DATA, false},
        {"DWP/1.0 CLI_CLI_DATA", S_DATA, true},
        {"DWP/1.0 CLI_CLI_GETDATAX", S_GETDATA, false},
        {"AUTH_STATUS", S_AUTH_STATUS, true},
        {"", S_SWITCH, false},
        {"DWP/1.0 CLI_CLI_CONNECT", S_CONNECT, true},
        {"DWP/1.0 Cli_Cli_Disconnect", S_DISCONNECT, true},
    };
    for (const Case& c : cases) {
        // The trace needs both parts, because the same GETDATA line is tried against two methods.
        SCOPED_TRACE(std::string(c.startLine) + " / " + c.method);
        EXPECT_EQ(c.is, isMethod(c.startLine, c.method));
    }
}

// In a file of 5000000 bytes the last valid offset is 4999999, and a range may end exactly at the
// size. An offset equal to the size is refused even for length 0, while 0 with length 0 passes.
// Offset 10 with length 9223372036854775000 still adds up within int64_t, but 1 + max does not, so
// the check must hold without relying on that sum.
TEST(CLIProtocolTest, ARangeMustLieInTheFileWhateverItsLength) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t offset;
        int64_t length;
        bool valid;
    } cases[] = {
        {0, 5000000, true},
        {4999999, 1, true},
        {5000000, 1, false},
        {5000000, 0, false},
        {0, 0, true},
        {4999999, 2, false},
        {10, 9223372036854775000, false},
        {1, max, false},
        {max, max, false},
        {-1, 1, false},
        {0, -1, false},
        {0, 5000001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
        EXPECT_EQ(c.valid, isRangeInFile(c.offset, c.length, 5000000));
    }
    // An empty file has no valid offset, so even its first byte is out of range.
    EXPECT_FALSE(isRangeInFile(0, 1, 0));
}

}  // namespace
