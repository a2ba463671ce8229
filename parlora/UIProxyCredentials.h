// The proxy credentials prompt ("p"): "Proxy Authentication Required" asks for a user name and
// a masked password. The answer is the JSON of DWProxyCredentialsUserResult, which travels only
// through the socket: the values reach no log and no file.
#pragma once

#include <string>

class UIDesktop;
struct UIPromptRun;

std::string promptProxyCredentials(UIDesktop& desktop);
std::string promptProxyCredentials(UIPromptRun& run);
