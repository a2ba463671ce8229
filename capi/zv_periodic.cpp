/*
 * Sends the agent a runPeriodicTasks request and turns its JSON reply into a return value and last
 * error: a null "result" is success, the throttling text gives 14, and other replies keep the 3
 * set before the request.
 */
#include <new>

#include "DWStrUtils.h"
#include "zv_common.h"
#include "zv_internal.h"

int32_t zv_runPeriodicTasks(zv_handle* handle) {
    try {
        if (!handle) {
            _zv_setLastError(1);
            return -1;
        }
        _zv_setLastError(3);
        std::string reply;
        if (!_zv_apiRequest(
                handle,
                "api?function=runPeriodicTasks&cid=0&apiversion=" + std::string(ZV_API_VERSION),
                reply)) {
            // No answer is an internal failure here, whatever the request reported.
            _zv_setLastError(3);
            return -1;
        }
        const ZVReply answer(reply);
        if (answer.isNull("result")) {
            _zv_setLastError(0);
            return 0;
        }
        std::string result;
        if (answer.text("result", result) &&
            DWEqualsI(result, "Running of periodic tasks is throttled"))
            _zv_setLastError(14);
    } catch (const std::bad_alloc&) {
        // Exceptions end here, so the caller sees only -1 and the last error.
        _zv_setLastError(4);
    } catch (...) {
        _zv_setLastError(3);
    }
    return -1;
}
