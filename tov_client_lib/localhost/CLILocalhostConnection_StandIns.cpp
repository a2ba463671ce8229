// Stand-in of the served-file hand-over; the real one (a CLICacheRequest pushed to the local
// manager) replaces it.
#include "CLILocalhostConnection.h"

bool CLILocalhostConnection::handOverServedFile(const CLIAPIRequest::FilePtr&) {
    return false;
}
