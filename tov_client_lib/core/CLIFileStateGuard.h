// CLIFileStateGuard: the one way a download record's state changes. Each record owns one guard,
// made by the record itself, holding the record, the client configuration and the global data.
//
// Allowed changes form a fixed table of (from, to) pairs, each with a sanity check against the
// record, the file on disk, the global data and the configuration (CLIFileStateGuard_Transitions
// holds the table). A change outside the table, or one whose check fails, is logged; it is
// refused only when client.ini "enforcestatetransitions" is true, except that a change into
// COMPLETE or MOVING is always refused then, so that a file whose checks fail is never handed
// out as complete. A refused record goes PAUSED with pause reason "state_violation"; a COMPLETE
// one stays COMPLETE.
//
// Any thread may call transition. The guard has no lock of its own: it holds the record's lock
// for the whole read, check and write, and reads global data and configuration under theirs.
// Log lines go to "CLI_FILE_STATE_GUARD".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DWFileState.h"

class CLIConfig;
class CLIFileAttributes;
class CLIGlobalData;

class CLIFileStateGuard {
public:
    // An allowed change with its check. The instances are built during static initialisation and
    // never change.
    class TransitionBase {
    public:
        virtual ~TransitionBase() = default;
        // The block-map flag asks whether the file may still carry its block map behind the
        // content (the finishing step asks before it cuts the file).
        virtual bool sanityCheck(CLIFileAttributes& attributes, CLIGlobalData* globalData,
                                 CLIConfig* configuration, bool blockMap) const = 0;
        virtual const DWFileState& getFrom() const = 0;
        virtual const DWFileState& getTo() const = 0;
        // "FROM->TO".
        std::string toString() const;
    };

    // One allowed pair; its sanityCheck is specialised per pair.
    template <const DWFileState& From, const DWFileState& To>
    class Transition : public TransitionBase {
    public:
        Transition() { _register(this); }
        bool sanityCheck(CLIFileAttributes& attributes, CLIGlobalData* globalData,
                         CLIConfig* configuration, bool blockMap) const override;
        const DWFileState& getFrom() const override { return From; }
        const DWFileState& getTo() const override { return To; }
    };

    static constexpr const char* S_STATE_VIOLATION = "state_violation";  // the pause reason

    // None of the three is owned; the record outlives its guard. Either pointer may be null
    // (treated as an empty configuration, disconnected).
    CLIFileStateGuard(CLIFileAttributes& attributes, CLIConfig* configuration,
                      CLIGlobalData* globalData);
    CLIFileStateGuard(const CLIFileStateGuard&) = delete;
    CLIFileStateGuard& operator=(const CLIFileStateGuard&) = delete;

    // True when the record now holds the state; false when refused (PAUSED with
    // "state_violation", or unchanged when it was COMPLETE).
    bool transition(const DWFileState& to);
    // Whether the change from the current state is allowed; changes nothing but the log.
    bool isValidTransition(const DWFileState& to, bool blockMap);

    // The checks the sanity checks are built of; they read the record and the file system only.
    static bool basicFileStateChecks(CLIFileAttributes& attributes);
    static bool completeFileStateChecks(CLIFileAttributes& attributes, uint64_t expectedSize);
    static bool transitionToInsufficientDiskSpace(CLIFileAttributes& attributes);

    // The allowed change between the two, or null.
    static const TransitionBase* findTransition(const DWFileState& from, const DWFileState& to);
    // Every allowed change, in registration order.
    static const std::vector<const TransitionBase*>& getTransitions();

    CLIFileAttributes& getAttributes() { return _attributes; }

private:
    static void _register(const TransitionBase* transition);

    CLIFileAttributes& _attributes;
    CLIConfig* _configuration;
    CLIGlobalData* _globalData;
};
