// The per-user key a local program proves itself with: 32 random bytes in Base64, in the file
// "tov_local.key" of the data folder, readable by this user alone. A request whose
// "X-Skyloom-Local-Key" header equals it comes from a program that can read this user's files.
// Log lines go to "CLI_LOCALHOST_MANAGER".
#pragma once

#include <string>

class CLILocalKey {
public:
    static constexpr const char* S_FILE_NAME = "tov_local.key";
    static constexpr size_t S_KEY_BYTES = 32;

    // The key of the folder, made when missing or malformed (a file others may read is made
    // anew); empty when it can be neither read nor made.
    static std::string loadOrCreate(const std::string& folder);
};
