/*
 * Checks which support resource items a collection accepts from JSON, what it logs when it refuses
 * one, and how a record forms its key. An item is parsed from text and either loaded through a
 * collection or passed straight to the key check; the outcome is then read from the collection's
 * size and from captured log lines. Log capture therefore has to be switched on before the call
 * under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "DWJson.h"
#include "DWSupportResource.h"
#include "TestLog.h"

namespace {

using DWTestLog::bare;

// A text that is not a JSON object gives null, which is recorded as a failure without stopping the
// test. Tests that keep the result to themselves delete it.
DWJsonObject* parseObject(const std::string& text) {
    DWJsonObject* object = DWJsonCast<DWJsonObject>(DWJsonData::parse(text));
    EXPECT_NE(nullptr, object) << text;
    return object;
}

TEST(DWSupportResourceTest, ImportKeepsOnlyWellFormedResources) {
    const struct {
        const char* key;
        const char* item;
        const char* line;  // the one warning, "" for an accepted item
    } cases[] = {
        {"shop:Help", R"({"domainName":"shop","resourceName":"Help","resourceUrl":"http://s/h"})",
         ""},
        {"a:b:c", R"({"domainName":"a:b","resourceName":"c","resourceUrl":"u"})", ""},
        {"shop:help", R"({"domainName":"shop","resourceName":"Help","resourceUrl":"http://s/h"})",
         "Support Resource Key: shop:help does not match the Domain Name shop and the Resource "
         "Name: "
         "Help. JSON: "},
        {"shop:Help ", R"({"domainName":"shop","resourceName":"Help","resourceUrl":"u"})",
         "Support Resource Key: shop:Help  does not match"},
        {"shop:Help", R"({"domainName":"shop","resourceName":"Help"})",
         "Can not find attribute resourceUrl in the support resource! Key: shop:Help! JSON: "},
        {"shop:Help", R"({"domainName":"shop","resourceName":"Help","resourceUrl":""})",
         "Support Resource has an empty resourceUrl! Key: shop:Help! JSON: "},
        {"x:Help", R"({"resourceName":"Help"})",
         "Can not find attribute domainName in the support resource! Key: x:Help! JSON: "},
        {"shop:5", R"({"domainName":"shop","resourceName":5,"resourceUrl":"u"})",
         "Can not find attribute resourceName in the support resource! Key: shop:5! JSON: "},
    };
    // The key is compared with domain name, colon and resource name joined, not split at a colon:
    // "a:b" and "c" give "a:b:c". Case and trailing blanks count. An item lacking both domainName
    // and resourceUrl yields a single warning, for domainName, and a numeric resourceName counts
    // as missing even though "shop:5" would match as text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Capture starts anew for each case, because the warning count below is per case.
        DWTestLog::captureAll();
        DWSupportResourceCollection collection;
        DWJsonObject* json = new DWJsonObject();
        json->replace(c.key, parseObject(c.item));
        collection.loadJson(json);
        const bool accepted = std::string(c.line).empty();
        EXPECT_EQ(accepted ? 1u : 0u, collection.size());
        // Without its first letter the word matches both "Support Resource" and "support
        // resource".
        const auto warnings = DWTestLog::capturedWith("upport");
        if (accepted) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(c.key, collection.get(c.key)->getKey());
        } else {
            ASSERT_EQ(1u, warnings.size());
            // Position 0 makes this a prefix test, so the table can leave out the JSON that ends
            // each message.
            EXPECT_EQ(0u, bare(warnings[0]).find(c.line)) << warnings[0].message;
            EXPECT_EQ("DW_JSON_DICTIONARY", warnings[0].channel);
        }
    }
}

TEST(DWSupportResourceTest, ExactTextOfTheKeyMismatch) {
    DWTestLog::captureAll();
    DWJsonObject* item =
        parseObject(R"({"domainName":"shop","resourceName":"Help","resourceUrl":"u"})");
    EXPECT_FALSE(DWSupportResourceCollection::hasValidSupportResourceKey("shop:help", item));
    const auto lines = DWTestLog::capturedWith("Support Resource Key");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        "Support Resource Key: shop:help does not match the Domain Name shop and the Resource "
        "Name: Help. JSON: " +
            item->serialize(-1),
        bare(lines[0]));
    delete item;
}

TEST(DWSupportResourceTest, KeyCheckAloneReportsUnreadableNames) {
    DWTestLog::captureAll();
    DWJsonObject* item = parseObject(R"({"resourceName":"Help"})");
    // An empty domain joined to "Help" would equal this key, yet the check must fail because the
    // domain name is absent.
    EXPECT_FALSE(DWSupportResourceCollection::hasValidSupportResourceKey(":Help", item));
    EXPECT_EQ(1u, DWTestLog::capturedWith("Incorrect domain name() or resoure name(Help)").size());
    delete item;
}

TEST(DWSupportResourceTest, KeyMapAndRecordKey) {
    const auto& map = DWSupportResource::getResourceKeyMap();
    EXPECT_EQ(4u, map.size());
    for (const char* name : {"resourceUrl", "resourceName", "domainName", "lastModifiedTime"}) {
        SCOPED_TRACE(name);
        const auto* key = DWJsonDictionary::findKey(map, name);
        ASSERT_NE(nullptr, key);
        EXPECT_TRUE(key->isPersistent());
        EXPECT_FALSE(key->isExported());
    }
    DWSupportResourceCollection collection;
    // The key is built from the two name fields, so both are set before it is read; with both
    // empty only the colon remains.
    auto item = collection.getOrCreate("shop:Help");
    item->setString(DWSupportResource::S_DOMAIN_NAME, "shop");
    item->setString(DWSupportResource::S_RESOURCE_NAME, "Help");
    EXPECT_EQ("shop:Help", item->getKey());
    DWSupportResource empty;
    EXPECT_EQ(":", empty.getKey());
}

}  // namespace
