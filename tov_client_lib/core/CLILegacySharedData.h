// The one-time import of the legacy data file ("data.dat"): earlier clients kept their lasting
// state there as appended transactions of name=value lines, each transaction ended by an empty
// line. The file is parsed into the shared data's legacy values, and the values the client still
// needs are copied into the global data. The file is never written; only a damaged one is
// deleted. Log lines go to "CLI_SHARED_DATA", secret-bearing values masked.
#pragma once

#include <map>
#include <string>

class CLIGlobalData;
class CLISharedData;

class CLILegacySharedData {
public:
    using Values = std::map<std::string, std::string>;

    // Runs once per installation (global "dataDatImported"), on the main thread while the client
    // state is built. The flag is set before anything is read, so a failed import is not retried.
    static void load(CLISharedData& sharedData, CLIGlobalData& globalData);

    // Parses the file into values; a later transaction's value replaces an earlier one and a
    // final transaction without its empty line is dropped. False when the file cannot be opened
    // or is damaged (a NUL byte inside a transaction: logged masked and deleted).
    static bool readData(const std::string& path, Values& values);

    // Applies one legacy value to the global data by the legacy name (compared lower-cased).
    static void apply(const std::string& name, const std::string& value, CLIGlobalData& globalData);

    // The text with "*" in place of the value of every name=value line whose name bears a
    // secret.
    static std::string maskText(const std::string& text);
};
