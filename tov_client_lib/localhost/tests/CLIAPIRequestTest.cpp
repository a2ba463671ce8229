// The API tables, the attribute aliases and the cross-domain policy in its three uses.
#include "CLIAPIRequest.h"

#include <gtest/gtest.h>

#include "CLIConfig.h"
#include "CLIGlobalData.h"

namespace {

using Request = CLIAPIRequest;

TEST(CLIAPIRequestTest, TablesHoldEveryNameInOrderAndLookUpExactly) {
    ASSERT_EQ(29u, Request::ApiFunction::getValues().size());
    ASSERT_EQ(46u, Request::ApiParameter::getValues().size());
    EXPECT_EQ("flashGetPolicyFile", Request::ApiFunction::getValues().front()->toString());
    EXPECT_EQ("control", Request::ApiFunction::getValues().back()->toString());
    EXPECT_EQ("requestID", Request::ApiParameter::getValues().front()->toString());
    EXPECT_EQ("controlfunction", Request::ApiParameter::getValues().back()->toString());

    EXPECT_EQ(nullptr, Request::ApiFunction::find("flashgetpolicyfile"));
    EXPECT_EQ(&Request::ApiFunction::flashGetPolicyFile,
              Request::ApiFunction::find("flashGetPolicyFile"));
    EXPECT_EQ(nullptr, Request::ApiParameter::find("urlsetid"));
    EXPECT_EQ(&Request::ApiParameter::urlSetId, Request::ApiParameter::find("urlSetId"));

    const Request::ApiFunction* files = Request::ApiFunction::find("getFileAttributes");
    ASSERT_NE(nullptr, files);
    EXPECT_TRUE(files->resolvesFileCustomer && files->authorizesCustomer);
    EXPECT_FALSE(files->validatesUrlDomains || files->touchesCacheTimestamp);
    // Reading a record's attributes and the two maintenance calls are this user's alone.
    EXPECT_TRUE(files->checksCallerUser);
    EXPECT_TRUE(Request::ApiFunction::checkForLegacyRollback.checksCallerUser);
    EXPECT_TRUE(Request::ApiFunction::control.checksCallerUser);
    EXPECT_FALSE(Request::ApiFunction::ping.checksCallerUser);
    EXPECT_TRUE(files->schedulesAutoPause);
    EXPECT_TRUE(Request::ApiFunction::ping.description.empty());
    EXPECT_FALSE(Request::ApiFunction::crossDomain.hasHandler());
    EXPECT_TRUE(Request::ApiFunction::serveFile.hasHandler());

    int freeText = 0;
    for (const Request::ApiParameter* parameter : Request::ApiParameter::getValues())
        freeText += parameter->freeText;
    EXPECT_EQ(3, freeText);
    EXPECT_TRUE(Request::ApiParameter::resumefilename.freeText);
}

TEST(CLIAPIRequestTest, AttributeAliases) {
    EXPECT_EQ("dontshare", Request::translateFileAttributeName("uploaddisabled"));
    EXPECT_EQ("peerratio", Request::translateFileAttributeName("uploadratio"));
    EXPECT_EQ("maxspeed", Request::translateFileAttributeName("maxspeed"));
}

TEST(CLIAPIRequestTest, CrossDomainPolicyInItsThreeUses) {
    CLIConfig config("", false);
    CLIGlobalData globalData(config);
    globalData.setAuthorizedDomains(7, {".Example.com", "ANY"});
    const std::string head =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE cross-domain-policy SYSTEM "
        "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n<cross-domain-policy>\r\n";

    std::string out = "old";
    Request::buildCrossDomainPolicy(0, out, 7, globalData, false);
    EXPECT_EQ(head +
                  "<allow-access-from domain=\"example.com\"/>\r\n"
                  "<allow-access-from domain=\"*.example.com\"/>\r\n</cross-domain-policy>\r\n",
              out);

    Request::buildCrossDomainPolicy(9422, out, 0, globalData, true);
    EXPECT_EQ(head +
                  "<allow-access-from domain=\"*\" to-ports=\"9422\"/>\r\n"
                  "<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\r\n"
                  "<site-control permitted-cross-domain-policies=\"by-content-type\"/>\r\n"
                  "</cross-domain-policy>\r\n",
              out);

    Request::buildCrossDomainPolicy(9423, out, 0, globalData, false);
    EXPECT_NE(std::string::npos, out.find("to-ports=\"9423\""));
    EXPECT_EQ(std::string::npos, out.find("site-control"));
}

}  // namespace
