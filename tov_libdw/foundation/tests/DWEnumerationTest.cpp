#include "DWEnumeration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "DW.h"
#include "TestLog.h"

namespace {

class Colour : public DWEnumerationWithLookup {
public:
    Colour(const std::string& name, LookupMap& lookup) : DWEnumerationWithLookup(name, lookup) {}
};

class Weight : public DWEnumerationWithId<unsigned int> {
public:
    Weight(unsigned int id, const std::string& name)
        : DWEnumerationWithId<unsigned int>(id, name) {}
};

TEST(DWEnumeration, LookupRegistersByExactName) {
    DWEnumerationWithLookup::LookupMap colours;
    Colour red("Red", colours);
    Colour green("Green", colours);
    EXPECT_EQ(colours.size(), 2u);
    EXPECT_EQ(colours.at("Red"), &red);
    EXPECT_EQ(colours.count("RED"), 0u);  // names compare exactly
    EXPECT_EQ(red.toString(), "Red");

    DWEnumerationWithLookup::LookupMap other;
    Colour red2("Red", other);  // the same name in another map is allowed
    EXPECT_EQ(other.at("Red"), &red2);
    EXPECT_NE(static_cast<const DWEnumeration*>(&red), static_cast<const DWEnumeration*>(&red2));
}

TEST(DWEnumeration, EqualNamesAreDistinctValues) {
    DWEnumeration a("same");
    DWEnumeration b("same");
    EXPECT_EQ(a.toString(), b.toString());
    EXPECT_NE(&a, &b);
    Weight basic(100, "Basic");
    Weight ntlm(50, "NTLM");
    EXPECT_EQ(basic.getId(), 100u);
    EXPECT_EQ(ntlm.toString(), "NTLM");
}

TEST(DWEnumerationDeathTest, DuplicateNameInOneMapAborts) {
    auto duplicate = [] {
        DWTestLog::logToStderr(/*showTimestamp=*/false, /*showChannel=*/true);
        DWEnumerationWithLookup::LookupMap colours;
        Colour a("Blue", colours);
        Colour b("Blue", colours);
    };
    EXPECT_EXIT(duplicate(), ::testing::ExitedWithCode(255),
                "\\[eror\\] \\{KEY_EVENTS\\} "
                "DWEnumeration\\.cpp:DWEnumerationWithLookup::DWEnumerationWithLookup\\([0-9]+\\): "
                "Assertion failed, aborting\\. \\(result\\.second\\)");
}

}  // namespace
