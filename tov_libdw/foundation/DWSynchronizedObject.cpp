/*
 * Ties one mutex to the object's lifetime and supplies the invariant check that LockedMethod runs
 * right after locking and again right before unlocking.
 */
#include "DWSynchronizedObject.h"

DWSynchronizedObject::DWSynchronizedObject() : _mutex(DWMutexOpen()) {}

DWSynchronizedObject::~DWSynchronizedObject() {
    if (_mutex) DWMutexClose(_mutex);
    _mutex = nullptr;
}

void DWSynchronizedObject::test() {
    if (!_mutex) {
        // Logged whatever the filter says, as a failed assertion is.
        DWLog::logStatement(DWLogCh::DW, DWLog::ERROR, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                            "DWSynchronizedObject::test invariant failed; (_mutex) is not true.");
        DWSimulateAbortSignal();
    }
}
