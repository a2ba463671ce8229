// What the housekeeping thread asks of the log-upload thread. That thread's code sits above the
// client core (it speaks HTTP to the log hosts), so the client object makes it and hands it to
// the housekeeping thread, which then owns it, starts it and stops it.
#pragma once

#include "DWThreadObject.h"

class CLILogUploadRequester : public DWThreadObject {
public:
    // Asks for one pass over the log and dump folders; resend first turns the sent files back.
    // From any thread.
    virtual void requestUpload(bool resend) = 0;
    // Asks for the old files of the log folder to be deleted as the retention keys say, without
    // an upload: after the log file was rotated at its size cap. From any thread.
    virtual void requestPrune() = 0;
};
