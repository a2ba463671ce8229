// The wake-up port of a thread that sleeps in a socket wait: a UDP port on 127.0.0.1 whose
// address is published in the global data under the thread's own key. A wake-up carries this
// run's random token: any local program can send to the port, and the system drops every other
// datagram before it wakes the owner (drain() tells them apart too, should the system refuse).
//
// The owner calls checkPort(true) at start-up; on every pass checkPort(false) and
// updateEventSet before its wait and drain() (or spurious()) after it; closePort() and
// updateEventSet at shut-down. To wake another thread it reads that thread's key and calls
// signal() on its own object with the address found there.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "DWJsonDictionary.h"
#include "DWSynchronizedObject.h"
#include "DWTime.h"

struct DWNetEvent;
struct DWNetUdpPort;
struct DWNetEventSet;
struct DWNetEventSetEntry;

class CLISignal {
public:
    static constexpr int64_t S_MIN_RETRY_USEC = 1000000;   // first wait after a failed open
    static constexpr int64_t S_MAX_RETRY_USEC = 60000000;  // the doubling stops here
    // Dropped datagrams are logged at most this often.
    static constexpr int64_t S_DROP_LOG_USEC = 60000000;

    // This run's wake-up token, the same for every object of the process.
    static const std::string& token();

    // Neither is owned; any old value of the key is removed from the global data.
    CLISignal(DWJsonDictionary* globalData, const DWJsonDictionary::Key& key);
    // The owner must have closed the port and removed the entry; neither is freed here.
    virtual ~CLISignal();
    CLISignal(const CLISignal&) = delete;
    CLISignal& operator=(const CLISignal&) = delete;

    // Opens the port when none is open and the retry time has come (or force), or drops a port
    // that died. Never drops and opens in the same call, so the owner's entry stays current.
    void checkPort(bool force);
    // Adds the port's entry to the set, or removes the entry once the port is gone.
    void updateEventSet(DWNetEventSet* eventSet);
    // Discards every datagram waiting on the port; true when one of them was a wake-up.
    bool drain();
    // After an event set wait: true when the wait ended for this port alone and nothing on it
    // was a wake-up (it is drained then), so the owner may wait again without a pass.
    bool spurious(const std::list<DWNetEvent>& events);
    // Sends the wake-up to host (only "127.0.0.1:<port>" is accepted); false when the host is
    // refused or no port is open.
    bool signal(const std::string& host);
    // Unpublishes the address and closes the port; the next updateEventSet removes the entry.
    void closePort();
    // The open port (under the lock), or null: for owners that wait with DWNetWait.
    DWNetUdpPort* getPort();

private:
    friend class CLISignalTestPeer;

    // The object lock: every operation but construction and destruction holds it.
    class Lock : public DWSynchronizedObject {
    public:
        class Scope : public LockedMethod {
        public:
            explicit Scope(Lock& lock) : LockedMethod(lock) {}
        };
    };

    void _openPort();

    DWJsonDictionary* m_globalData;
    const DWJsonDictionary::Key& m_key;
    DWNetUdpPort* m_udpPort = nullptr;
    DWTimer m_reopenTimer;
    Lock m_lock;
    DWNetEventSetEntry* m_eventSetEntry = nullptr;
    // Foreign datagrams dropped since the last log line about them, and when that was.
    int64_t m_droppedSinceLog = 0;
    int64_t m_lastDropLogUsec = 0;
    // Kept across drains: a datagram buffer made anew for every wake-up is a large allocation
    // each time, which also merges the allocator's small free blocks.
    std::string m_datagram;
};
