#include "CLILocalhostConnection.h"

bool CLILocalhostConnection::isAdaptiveStreamingUrl(const std::string&, bool) {
    return false;
}
