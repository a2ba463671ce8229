// Wake-up events, the platform layer's form of the system's event objects.
#pragma once

#include <cstdint>

// An auto-reset event that one thread sleeps on until another sets it. Setting it is
// async-signal-safe, so a signal handler may wake a sleeper too.
struct DWEventRecord;
typedef DWEventRecord* DWEvent;
// Null when the system has no descriptor left.
DWEvent DWEventOpen();
void DWEventClose(DWEvent event);
void DWEventSet(DWEvent event);
// Sleeps until the event is set or durationUsec has passed (negative: no limit); true when it
// was set, and the event is clear again. A null event only sleeps.
bool DWEventWait(DWEvent event, int64_t durationUsec);
// The shutdown request (SIGTERM, SIGINT, SIGHUP) sets this event too; null: none. Not owned.
void DWSetShutdownEvent(DWEvent event);
// The calling thread's own event (null: none, not owned): the socket waits of the thread end
// when it is set, so a thread blocked on its descriptors can be woken like a sleeping one.
void DWThreadSetWakeEvent(DWEvent event);
DWEvent DWThreadGetWakeEvent();
// The descriptor that is readable while the event is set; -1 for a null event.
int DWEventDescriptor(DWEvent event);
