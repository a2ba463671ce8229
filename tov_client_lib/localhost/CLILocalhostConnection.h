// A connection of the local HTTP server. This build has only the URL test the download engine
// asks for.
#pragma once

#include <string>

class CLILocalhostConnection {
public:
    // True for adaptive-streaming fragments and bootstrap files (and manifests when asked).
    // No adaptive-streaming support exists yet: always false.
    static bool isAdaptiveStreamingUrl(const std::string& url, bool includeManifests);
};
