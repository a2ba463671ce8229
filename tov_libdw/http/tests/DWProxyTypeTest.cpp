/*
 * Pins down the numeric ids, the printable names and the log line of the proxy types. One test
 * walks the ids upward through the lookup by id and compares each result with a table indexed by
 * that id, so reordering or renaming a type fails here. The other logs one type and inspects the
 * single captured record.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DWProxyType.h"
#include "TestLog.h"

TEST(DWProxyTypeTest, IdsAndNamesAreFixed) {
    const char* names[] = {"UNKNOWN",
                           "DIRECT",
                           "SOCKSv4",
                           "HTTP_NON_CONNECT",
                           "HTTP_NON_CONNECT_BASIC_AUTH",
                           "HTTP_CONNECT",
                           "HTTP_CONNECT_BASIC_AUTH",
                           "DIRECT_PAC",
                           "SOCKSv4_PAC",
                           "HTTP_NON_CONNECT_PAC",
                           "HTTP_NON_CONNECT_BASIC_AUTH_PAC",
                           "HTTP_CONNECT_PAC",
                           "HTTP_CONNECT_BASIC_AUTH_PAC",
                           "HTTP_CONNECT_NTLM_AUTH",
                           "HTTP_NON_CONNECT_NTLM_AUTH",
                           "HTTP_CONNECT_NTLM_AUTH_PAC",
                           "HTTP_NON_CONNECT_NTLM_AUTH_PAC"};
    // Fatal on purpose: the loop below indexes the table by id, so a larger S_COUNT would read
    // past its end.
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), DWProxyType::S_COUNT);
    for (unsigned int id = 0; id < DWProxyType::S_COUNT; ++id) {
        SCOPED_TRACE(names[id]);
        const DWProxyType* type = DWProxyType::getById(id);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->getId(), id);
        EXPECT_EQ(type->toString(), names[id]);
    }
    // Ids run from 0 to 16, so 17 is the first one that yields null.
    EXPECT_EQ(DWProxyType::getById(17), nullptr);
    EXPECT_EQ(&DWProxyType::HTTP_CONNECT_NTLM_AUTH, DWProxyType::getById(13));
}

TEST(DWProxyTypeTest, KeyEventLine) {
    DWTestLog::captureAll();
    DWProxyType::HTTP_CONNECT_BASIC_AUTH_PAC.log();
    const auto lines = DWTestLog::capturedWith("Proxy type ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, "KEY_EVENTS");
    EXPECT_EQ(lines[0].severity, "INFO");
    const std::string& m = lines[0].message;
    EXPECT_EQ(m.rfind("DWProxyType", 0), 0u) << m;
    EXPECT_NE(m.find(":DWProxyType::log("), std::string::npos) << m;
    // Before this point only the start and the method name are checked; from the first ")-" on, id
    // 12 and the name must match exactly.
    const size_t close = m.find(")-");
    ASSERT_NE(close, std::string::npos) << m;
    EXPECT_EQ(m.substr(close), ")-12 \n: Proxy type HTTP_CONNECT_BASIC_AUTH_PAC\n");
}
