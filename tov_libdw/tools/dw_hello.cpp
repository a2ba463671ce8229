// Starts and stops the library and logs one line to standard output and to Logs/debug.log in the
// data folder.
#include <iostream>
#include <string>

#include "DW.h"
#include "DW_Win32.h"

int main() {
    DWInit("zorvan");
    const std::string dataFolder = DWGetDataFolder();
    if (dataFolder.empty()) {
        std::cerr << "No data folder could be had (set HOME or XDG_DATA_HOME)." << std::endl;
        DWShutdown();
        return 1;
    }
    DWLog::registerWriter(new DWLog::StdWriter());
    DWLog::registerWriter(
        new DWLog::FileWriter(dataFolder + "/" + DWLog::LOG_FOLDER + "/debug.log"));
    DW_LOG_INFO(DWLogCh::KEY_EVENTS, "Library started; logging to " + dataFolder + "/" +
                                         DWLog::LOG_FOLDER + "/debug.log");
    DWLog::unregisterAllWriters();
    DWShutdown();
    return 0;
}
