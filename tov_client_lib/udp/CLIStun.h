// The agent's STUN client: finds the public address of the Zuri UDP port and the kind of NAT in
// front of it, and builds the agent's Zuri address from them, which the download manager
// reports to the control node. The STUN host list is split into mapping hosts (asked where
// they see the port) and filtering hosts (asked, through a mapping host, to call the reported
// address back: a callback that gets in shows a NAT open to hosts never contacted). Requests go
// through the Zuri port itself, so the address learned is the port's.
//
//   discovering: mapping requests every retry period; after two equal reports, filtering
//     requests. Left by two different reports (symmetric), a callback (full...) or the give-up
//     time since the last useful answer (restricted, or fw without two reports).
//   keepalive: a mapping request at the safe keepalive period, rotating over the mapping
//     hosts; a mapping that changes twice in a row makes the NAT symmetric.
//
// Mapping answers count only from a mapping host that was asked. Belongs to the download
// manager's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DWClock.h"
#include "DWTime.h"

class CLIConfig;
class CLIGlobalData;
class CLIKeepalivePort;
class CLIMegaPort;
namespace DWStun {
class Message;
class UdpNatType;
}  // namespace DWStun

class CLIStun {
public:
    static constexpr size_t S_MIN_STUN_HOST_LIST_SIZE = 5;
    static constexpr size_t S_MAX_MAPPING_SERVERS = 4;
    static constexpr size_t S_MAX_FILTERING_SERVERS = 3;

    CLIStun(CLIGlobalData* globalData, CLIConfig* configuration, DWClock clock = DWSystemClock());
    virtual ~CLIStun();
    CLIStun(const CLIStun&) = delete;
    CLIStun& operator=(const CLIStun&) = delete;

    // False (and the client stays idle until stop and a new start) when the keepalive port
    // could not open its socket.
    bool start(CLIMegaPort* port);
    void stop();
    // One pass after the port's update; true when the Zuri address was set or changed in it.
    virtual bool periodicUpdate();
    const std::string& getAddress() const { return m_address; }

    // The steps of a pass, public for the tests and the fuzz target.
    void updateHostListsFrom(const std::vector<std::string>& newStunHostList);
    void sendMappingRequests();
    void sendFilteringRequests();
    void processMappingResponse(DWStun::Message* message, const std::string& sender);
    void processFilteringResponse(DWStun::Message* message, const std::string& sender);
    void setRestrictedNat(const std::string& localAddress);
    void setMegaPortAddress(const DWStun::UdpNatType& natType, const std::string& natHost);
    void processKeepAliveAndChangeNat(DWStun::Message* message, const std::string& sender);

    int32_t getToken() const { return m_token; }
    const std::vector<std::string>& getMappingServers() const { return m_mappingServers; }
    const std::vector<std::string>& getFilteringServers() const { return m_filteringServers; }
    const std::vector<std::string>& getResponses() const { return m_stunResponses; }
    CLIKeepalivePort* getKeepalivePort() const { return m_keepAlivePort.get(); }

protected:
    std::string m_address;  // empty until chosen

private:
    int64_t _now() const { return m_clock(); }
    void keepalivePass();
    void discoveryPass();

    CLIMegaPort* m_port = nullptr;
    int32_t m_token;
    std::vector<std::string> m_mappingServers;
    std::vector<std::string> m_filteringServers;
    DWTimer m_retryTimer;
    DWTimer m_giveUpTimer;
    DWTimer m_keepAliveTimer;
    std::string m_keepAliveHost;  // the mapping host the last keepalive went to
    std::vector<std::string> m_stunResponders;
    std::vector<std::string> m_stunResponses;
    bool m_natChangedOnce = false;
    bool m_addressChanged = false;
    CLIGlobalData* m_globalData;
    CLIConfig* m_config;
    std::unique_ptr<CLIKeepalivePort> m_keepAlivePort;
    DWClock m_clock;
};
