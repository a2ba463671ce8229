// The named first-in, first-out queues of text messages between the client's threads, and the
// name/value pairs of the legacy data file.
//
// Any thread may post to any queue; one thread drains each. Queue names are lower-cased before
// every lookup, so "CLIBrain_commandQueue" and "CLIBrain_CommandQueue" are one queue. A consumer
// that blocks until it has work names its wake-up event for its queue: every post sets it.
#pragma once

#include <list>
#include <map>
#include <string>

#include "DWEvent.h"
#include "DWSynchronizedObject.h"

class CLIConfig;

class CLISharedData : public DWSynchronizedObject {
public:
    static const std::string S_ONLINE_MANAGER_QUEUE;     // "CLIOnlineManager_commandQueue"
    static const std::string S_BRAIN_QUEUE;              // "CLIBrain_CommandQueue"
    static const std::string S_DOWNLOAD_MANAGER_QUEUE;   // "CLIDownloadManager_commandQueue"
    static const std::string S_LOCALHOST_MANAGER_QUEUE;  // "CLILocalhostManager_commandQueue"
    static const std::string S_GUI_MANAGER_QUEUE;        // "CLIGUIManager_commandQueue"

    // The data file is installFolder + "/" + fileName; an empty file name is a programming error.
    CLISharedData(const std::string& installFolder, const std::string& fileName,
                  CLIConfig* configuration);

    void test() override;

    // Each queue operation is one short critical section; a name without a queue gets an empty
    // one.
    void queuePushBack(const std::string& name, const std::string& message);
    // Moves the front message into out; false (out untouched) when the queue is empty.
    bool queuePopFront(const std::string& name, std::string& out);
    unsigned queueSize(const std::string& name);
    void queueClear(const std::string& name);
    // The event each post to the queue sets (null: none); the consumer removes it before the
    // event goes. Not owned.
    void queueSetWakeEvent(const std::string& name, DWEvent event);
    // Sets the queue's event without a message: for a consumer that checks other state too.
    // False when the queue has no event (its consumer is not waiting on one).
    bool queueWake(const std::string& name);

    // Stores one legacy value; used while the client state is being built.
    void setLegacyValue(const std::string& name, const std::string& value);
    // Logs every legacy value at Warn, secret-bearing values as "*". Reads without the lock:
    // the values change only while the client state is being built.
    void logData();
    // False for names that end with a credential suffix ("_proxyauth", "_basicauth",
    // "_queryauth", "_authtoken", "dw_owner", "_cookiestring"); any letter case.
    static bool isLoggableKey(const std::string& name);

    const std::string& getInstallFolder() const { return _installFolder; }
    const std::string& getDatFilePath() const { return _datFilePath; }
    CLIConfig* getConfig() const { return _config; }

private:
    std::list<std::string>& _queue(const std::string& name);

    CLIConfig* _config;
    std::map<std::string, std::string> _legacyValues;
    std::map<std::string, std::list<std::string>> _queues;
    std::map<std::string, DWEvent> _wakeEvents;
    std::string _installFolder;
    std::string _datFilePath;
};
