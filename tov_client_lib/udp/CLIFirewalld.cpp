/*
 * Talks to firewalld through blocking D-Bus calls and keeps a ledger, m_opened, of the ports it
 * opened itself. openPorts connects, asks for the default zone and hands both to a
 * FirewalldOpenPorts, which lists, adds and removes ports and writes successes back to the ledger.
 * Requests are built by method and sent by call, which turns a missing reply into a CallError; the
 * callers then sort that error by its name or leading code. The ledger belongs to the
 * CLIFirewalldFirewall and outlasts each FirewalldOpenPorts, so a later one can still remove what
 * an earlier one added.
 */
#include "CLIFirewalld.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "DWLog.h"

#define CH DWLogCh::CLI_FIREWALL_MANAGER

namespace {

// The bus name serves as the main interface name too: openPorts passes S_NAME as the interface of
// getDefaultZone, while the port methods go to the zone interface.
const char* const S_NAME = "org.fedoraproject.FirewallD1";
const char* const S_PATH = "/org/fedoraproject/FirewallD1";
const char* const S_ZONE_INTERFACE = "org.fedoraproject.FirewallD1.zone";
// firewalld may take a while under load (each change rewrites its rule set); the agent's thread
// waits no longer than this for one answer.
constexpr int S_CALL_TIMEOUT_MS = 15000;
// How much of an error text from the bus goes to the log.
constexpr size_t S_MAX_ERROR_TEXT = 200;

// libdbus wants a private connection closed before its last reference is dropped, so the order of
// the two calls matters. A connection shared through dbus_bus_get must not be closed this way.
struct BusCloser {
    void operator()(DBusConnection* bus) const {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
};
using Bus = std::unique_ptr<DBusConnection, BusCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A connection of the caller's own: closing it never touches a connection shared in the process,
// and a lost bus never ends the process (libdbus's default for bus connections).
Bus connectSystemBus() {
    static std::once_flag threads;
    std::call_once(threads, [] { dbus_threads_init_default(); });
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    // Freeing an error that was never set is allowed, so one call covers both success and failure.
    dbus_error_free(&error);
    if (!bus) return nullptr;
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    return Bus(bus);
}

// Holds copies of the error's strings, so it stays usable after the DBusError is freed.
struct CallError {
    std::string name;
    std::string text;
    std::string shown() const { return (name + ": " + text).substr(0, S_MAX_ERROR_TEXT); }
};

// The method's reply, or null with the error.
Message call(DBusConnection* bus, DBusMessage* request, CallError& failure) {
    // Takes over the request before anything can return, so it is released on every path. A null
    // request is accepted and reported as out of memory, which is why callers check for null only
    // before appending arguments.
    Message owned(request);
    if (!request) {
        failure = {DBUS_ERROR_NO_MEMORY, "no message"};
        return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus, request, S_CALL_TIMEOUT_MS, &error);
    if (!reply) {
        // The strings belong to the DBusError and must be copied before it is freed.
        failure = {error.name ? error.name : "", error.message ? error.message : ""};
        dbus_error_free(&error);
        return nullptr;
    }
    return Message(reply);
}

DBusMessage* method(const char* interface, const char* name) {
    return dbus_message_new_method_call(S_NAME, S_PATH, interface, name);
}

// Leaves out untouched when the first argument is missing or not a string. The text read points
// into the message, hence the copy.
bool readString(DBusMessage* reply, std::string& out) {
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != 's')
        return false;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    out = text ? text : "";
    return true;
}

// Null for any protocol but TCP and UDP; add then refuses the entry and remove does nothing.
const char* protocolName(int protocol) {
    if (protocol == CLIFirewallManager::S_TCP) return "tcp";
    if (protocol == CLIFirewallManager::S_UDP) return "udp";
    return nullptr;
}

int protocolNumber(const std::string& name) {
    if (name == "tcp") return CLIFirewallManager::S_TCP;
    if (name == "udp") return CLIFirewallManager::S_UDP;
    return -1;  // another protocol: never one of this manager's
}

// firewalld tells which refusal it was by the code at the start of its text.
bool refusedAs(const CallError& error, const std::string& code) {
    // A prefix test: code "NOT_ENABLED" matches a text starting "NOT_ENABLED: ", and an empty text
    // matches no code.
    return error.text.compare(0, code.size(), code) == 0;
}

// A refusal can show in the D-Bus error name or in firewalld's own code, so both are looked at.
// What fits neither list, such as a timeout, becomes FAILED.
CLIFirewallOpenPorts::ListResult listFailure(const CallError& error) {
    using R = CLIFirewallOpenPorts::ListResult;
    if (error.name == DBUS_ERROR_ACCESS_DENIED || error.name == DBUS_ERROR_AUTH_FAILED ||
        error.name.find("NotAuthorized") != std::string::npos ||
        refusedAs(error, "NOT_AUTHORIZED") || refusedAs(error, "ACCESS_DENIED"))
        return R::ACCESS_DENIED;
    if (error.name == DBUS_ERROR_NO_MEMORY) return R::OUT_OF_MEMORY;
    return R::FAILED;
}

// Owns its connection but only refers to the ledger of the CLIFirewalldFirewall that made it, so
// it must not be used after that object is gone.
class FirewalldOpenPorts : public CLIFirewallOpenPorts {
public:
    FirewalldOpenPorts(Bus bus, std::string zone, std::vector<CLIFirewalldFirewall::Opened>& opened)
        : m_bus(std::move(bus)), m_zone(std::move(zone)), m_opened(opened) {}

    ListResult list(std::vector<CLIFirewallPort>& out) override {
        DBusMessage* request = method(S_ZONE_INTERFACE, "getPorts");
        const char* zone = m_zone.c_str();
        if (request) dbus_message_append_args(request, DBUS_TYPE_STRING, &zone, DBUS_TYPE_INVALID);
        CallError error;
        Message reply = call(m_bus.get(), request, error);
        if (!reply) {
            DW_LOG_INFO(
                CH, "firewalld did not list the ports of zone '" + m_zone + "': " + error.shown());
            return listFailure(error);
        }
        // aas: each entry is the port (or a range) and the protocol.
        DBusMessageIter it, entries;
        if (!dbus_message_iter_init(reply.get(), &it) ||
            dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return ListResult::FAILED;
        // Cleared only once the reply has the expected shape; on an earlier failure the caller's
        // list keeps its old content.
        out.clear();
        dbus_message_iter_recurse(&it, &entries);
        for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_ARRAY;
             dbus_message_iter_next(&entries)) {
            DBusMessageIter fields;
            dbus_message_iter_recurse(&entries, &fields);
            std::vector<std::string> texts;
            for (; dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING;
                 dbus_message_iter_next(&fields)) {
                const char* text = nullptr;
                dbus_message_iter_get_basic(&fields, &text);
                texts.emplace_back(text ? text : "");
            }
            // Entries that are not exactly a port and a protocol are passed over and do not fail
            // the whole list.
            if (texts.size() != 2) continue;
            CLIFirewallPort entry;
            // atoi stops at the first non-digit, so a range "5000-5010" is listed with port 5000.
            entry.port = std::atoi(texts[0].c_str());
            entry.protocol = protocolNumber(texts[1]);
            entry.name = "";  // not ours: ours are listed below, from what this object opened
            // Leaves out our own ports, which the ledger loop adds with their name. The text
            // comparison keeps ranges in: with 5000/udp ours, "5000" is dropped here, but
            // "5000-5010" also parses to 5000 and must still show as a foreign entry.
            if (!isOurs(m_zone, entry.port, entry.protocol) ||
                texts[0] != std::to_string(entry.port))
                out.push_back(entry);
        }
        // Ledger entries are listed whatever zone they are in and whether or not firewalld still
        // has them. After a change of default zone the manager can thus still find and remove
        // them.
        for (const CLIFirewalldFirewall::Opened& opened : m_opened) {
            CLIFirewallPort entry;
            entry.name = CLIFirewallManager::S_ENTRY_NAME;
            entry.port = opened.port;
            entry.protocol = opened.protocol;
            out.push_back(entry);
        }
        return ListResult::OK;
    }

    AddResult add(const CLIFirewallPort& entry) override {
        const char* protocol = protocolName(entry.protocol);
        // Checked before any bus traffic: ports 1 to 65535 pass, 0 and 65536 do not.
        if (!protocol || entry.port <= 0 || entry.port > 65535) return AddResult::PORT_REFUSED;
        DBusMessage* request = method(S_ZONE_INTERFACE, "addPort");
        // firewalld takes the port as text. libdbus is given the address of each char pointer, so
        // these named variables are needed for the append call.
        const std::string port = std::to_string(entry.port);
        const char* zone = m_zone.c_str();
        const char* portText = port.c_str();
        const dbus_int32_t forever = 0;  // no time limit; the runtime zone only
        if (request)
            dbus_message_append_args(request, DBUS_TYPE_STRING, &zone, DBUS_TYPE_STRING, &portText,
                                     DBUS_TYPE_STRING, &protocol, DBUS_TYPE_INT32, &forever,
                                     DBUS_TYPE_INVALID);
        CallError error;
        if (call(m_bus.get(), request, error)) {
            // Recorded only after firewalld has confirmed. This record alone makes the port ours:
            // list names it and remove will close it, which is why the ALREADY_ENABLED case below
            // adds none.
            m_opened.push_back({m_zone, entry.port, entry.protocol});
            return AddResult::ADDED;
        }
        // Open already, by the administrator or another program: it stays theirs.
        if (refusedAs(error, "ALREADY_ENABLED")) return AddResult::ADDED;
        DW_LOG_INFO(CH, "firewalld refused " + port + "/" + protocol + " in zone '" + m_zone +
                            "': " + error.shown());
        return AddResult::REFUSED;
    }

    // Works from the ledger, not from firewalld's list, so a port that is not recorded is never
    // closed. If the default zone changed between two additions, the same port can be recorded for
    // two zones, and both are closed. True when at least one record was dropped.
    bool remove(int port, int protocol) override {
        const char* name = protocolName(protocol);
        bool removed = false;
        for (auto it = m_opened.begin(); name && it != m_opened.end();) {
            if (it->port != port || it->protocol != protocol) {
                ++it;
                continue;
            }
            DBusMessage* request = method(S_ZONE_INTERFACE, "removePort");
            const std::string portText = std::to_string(port);
            // The zone comes from the record and not from m_zone, since the default zone may have
            // changed since the port was opened.
            const char* zone = it->zone.c_str();
            const char* text = portText.c_str();
            if (request)
                dbus_message_append_args(request, DBUS_TYPE_STRING, &zone, DBUS_TYPE_STRING, &text,
                                         DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            CallError error;
            // Gone already (firewalld reloaded): nothing is left to close.
            if (call(m_bus.get(), request, error) || refusedAs(error, "NOT_ENABLED") ||
                refusedAs(error, "INVALID_ZONE")) {
                // erase returns the next element, so the loop must not advance again or it would
                // skip one.
                it = m_opened.erase(it);
                removed = true;
                continue;
            }
            DW_LOG_INFO(CH, "firewalld did not close " + portText + "/" + name + " in zone '" +
                                it->zone + "': " + error.shown());
            // The record stays after a failed removal, so a later call can try again.
            ++it;
        }
        return removed;
    }

private:
    // The zone must match as well: a port opened in another zone says nothing about who opened it
    // in this one.
    bool isOurs(const std::string& zone, int port, int protocol) const {
        return std::any_of(m_opened.begin(), m_opened.end(), [&](const auto& opened) {
            return opened.zone == zone && opened.port == port && opened.protocol == protocol;
        });
    }

    Bus m_bus;
    std::string m_zone;
    std::vector<CLIFirewalldFirewall::Opened>& m_opened;
};

}  // namespace

bool CLIFirewalldFirewall::isRunning() {
    Bus bus = connectSystemBus();
    if (!bus) return false;
    DBusError error;
    dbus_error_init(&error);
    // The question goes to the bus daemon and not to firewalld, so it does not start the service.
    // On an error the answer is false.
    const bool owned = dbus_bus_name_has_owner(bus.get(), S_NAME, &error);
    dbus_error_free(&error);
    return owned;
}

std::unique_ptr<CLIFirewallOpenPorts> CLIFirewalldFirewall::openPorts(Failure& failure) {
    // Set first, so that the early returns below report this step unless they choose another.
    failure = Failure::NO_FIREWALL;
    Bus bus = connectSystemBus();
    if (!bus) return nullptr;
    CallError error;
    // Asked anew on each call, so additions follow a changed default zone while older records keep
    // theirs.
    Message reply = call(bus.get(), method(S_NAME, "getDefaultZone"), error);
    std::string zone;
    if (!reply) {
        // No one answers for the name any more: firewalld has stopped.
        if (error.name != DBUS_ERROR_SERVICE_UNKNOWN && error.name != DBUS_ERROR_NAME_HAS_NO_OWNER)
            failure = Failure::NO_PROFILE;
        DW_LOG_INFO(CH, "firewalld gave no default zone: " + error.shown());
        return nullptr;
    }
    if (!readString(reply.get(), zone) || zone.empty()) {
        failure = Failure::NO_PROFILE;
        return nullptr;
    }
    failure = Failure::NONE;
    // The connection moves into the returned object and closes with it; the ledger is passed by
    // reference and stays here.
    return std::make_unique<FirewalldOpenPorts>(std::move(bus), zone, m_opened);
}

// The choice is made once: a recording form returned here does not switch over if firewalld starts
// later.
std::unique_ptr<CLIFirewall> CLIMakeHostFirewall() {
    if (CLIFirewalldFirewall::isRunning()) return std::make_unique<CLIFirewalldFirewall>();
    DW_LOG_INFO(CH,
                "firewalld does not run on the system bus; the agent's ports are only recorded.");
    return std::make_unique<CLIRecordingFirewall>();
}
