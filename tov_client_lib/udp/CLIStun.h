// The agent's STUN client, which finds its public Zuri address. This build has no Zuri port to
// probe from, so the address stays empty and never changes. Belongs to the download manager's
// thread.
#pragma once

#include <string>

class CLIConfig;
class CLIGlobalData;
class CLIMegaPort;

class CLIStun {
public:
    CLIStun(CLIGlobalData* globalData, CLIConfig* configuration);
    virtual ~CLIStun();

    virtual void start(CLIMegaPort* port);
    virtual void stop();
    // True when this agent's Zuri address changed since the last call.
    virtual bool periodicUpdate();
    const std::string& getAddress() const { return _address; }

protected:
    std::string _address;  // empty while none is known
    CLIGlobalData* _globalData;
    CLIConfig* _configuration;
};
