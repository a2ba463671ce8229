// An object that owns one recursive mutex and checks its invariant on every locked method.
#pragma once

#include "DW.h"
#include "DW_Win32.h"

class DWSynchronizedObject : public DWObject {
public:
    DWSynchronizedObject();
    ~DWSynchronizedObject() override;
    DWSynchronizedObject(const DWSynchronizedObject&) = delete;
    DWSynchronizedObject& operator=(const DWSynchronizedObject&) = delete;

    // The invariant: the object has its mutex. A broken invariant aborts the process.
    void test() override;

protected:
    // The body of a locked method: locks the mutex and checks the invariant on entry; checks it
    // again and then unlocks on every exit, exceptions included.
    class LockedMethod {
    public:
        explicit LockedMethod(DWSynchronizedObject& object) : m_object(object) {
            DWMutexLock(m_object._mutex);
            m_object.test();
        }
        ~LockedMethod() {
            m_object.test();
            DWMutexUnlock(m_object._mutex);
        }
        LockedMethod(const LockedMethod&) = delete;
        LockedMethod& operator=(const LockedMethod&) = delete;

    private:
        DWSynchronizedObject& m_object;
    };

    DWMutex _mutex;
};

// Opens a locked method of a synchronized object (const methods included).
#define DW_SYNCHRONIZED_METHOD()                        \
    DWSynchronizedObject::LockedMethod _dwLockedMethod( \
        const_cast<DWSynchronizedObject&>(static_cast<const DWSynchronizedObject&>(*this)))
