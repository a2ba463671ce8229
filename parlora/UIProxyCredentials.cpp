/*
 * Asks for proxy credentials through the desktop and returns the outcome as JSON for the agent.
 * The dialog's status picks the status code, and the user name and password are added on success
 * alone. The log lines tell the outcome but not the values, and must stay that way.
 */
#include "UIProxyCredentials.h"

#include <memory>

#include "DWFileAttributes.h"
#include "DWJson.h"
#include "DWLog.h"
#include "DWNetProxyCredentials.h"
#include "UIDesktop.h"
#include "UIPromptRun.h"
#include "UIText.h"

namespace {
constexpr int S_CREDENTIALS_MESSAGE = 76;
constexpr int S_CREDENTIALS_CAPTION = 77;
}  // namespace

std::string promptProxyCredentials(UIDesktop& desktop) {
    using Result = DWNet::RequestProxyCredentialsResult;
    std::string user, password;
    DW_LOG_INFO(DWLogCh::DW_NET, "Calling the credentials dialog");
    const UIDesktop::Credentials status = desktop.credentialsDialog(
        UIText(S_CREDENTIALS_MESSAGE), UIText(S_CREDENTIALS_CAPTION), user, password);
    DWProxyCredentialsUserResult result;
    // There is no default: a status added to UIDesktop::Credentials needs its own case, or the
    // answer goes out with the status code the result was built with.
    switch (status) {
        case UIDesktop::Credentials::OK:
            DW_LOG_INFO(DWLogCh::DW_NET, "Credentials dialog successful");
            result.setStatusCode(Result::OK);
            result.setString(DWProxyCredentialsUserResult::S_USERNAME, user);
            result.setString(DWProxyCredentialsUserResult::S_PASSWORD, password);
            break;
        case UIDesktop::Credentials::ERROR:
            DW_LOG_WARN(DWLogCh::DW_NET, "Invalid credentials dialog call");
            result.setStatusCode(Result::ERROR);
            break;
        case UIDesktop::Credentials::CANCELED:
            DW_LOG_INFO(DWLogCh::DW_NET, "Credentials dialog cancelled by user");
            result.setStatusCode(Result::CANCELED);
            break;
    }
    // The JSON object is owned here and freed once its text has been made.
    std::unique_ptr<DWJsonObject> json(result.getJsonRepresentation());
    return json->serialize(-1);
}

std::string promptProxyCredentials(UIPromptRun& run) {
    return promptProxyCredentials(run.desktop);
}
