// zv_install: the installer's download and run are not part of this build yet, so the call
// checks its arguments and fails as an internal failure.
#include <new>

#include "zv_common.h"
#include "zv_internal.h"

extern "C" int32_t zv_install(const char* applicationName, int32_t cid, const char* eulaVersion,
                              zv_installStatus* status) {
    (void)cid;
    (void)eulaVersion;
    if (!applicationName || (status && !status->progress)) {
        _zv_setLastError(1);
        return -1;
    }
    _zv_setLastError(3);
    return -1;
}
