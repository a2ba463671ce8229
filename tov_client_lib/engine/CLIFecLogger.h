// The FEC codec's lines in the program's log: the codec reports through one process-wide logger
// (LDPCLogger.h), and a per-file download that makes an FEC coder installs one of these there.
// Lines go to "CLI_FEC_CONTROLLER"; the codec's levels 0-3 are Trace, Info, Warn and Error.
//
// The slot holds at most one of ours: installing a new one deletes the one installed before, and
// restoreBuiltIn (every per-file download's destructor) deletes the installed one and puts the
// codec's standard-error logger back. A logger of any other kind is left to its owner.
// Download manager thread only, as the codec itself.
#pragma once

#include <string>

#include "LDPCLogger.h"

class CLIFecLogger : public LDPCLogger {
public:
    // The line "name:function(line): text" and a line feed, where name is the source file name
    // after its last backslash.
    void log(const Level& level, const char* file, const char* function, int line,
             const std::string& text) override;
    bool isEnabled(const Level& level) const override;

    // A new logger in the codec's slot; the built-in one stays when none can be made. Returns
    // the installed logger (null when none was made).
    static CLIFecLogger* install();
    static void restoreBuiltIn();
};
