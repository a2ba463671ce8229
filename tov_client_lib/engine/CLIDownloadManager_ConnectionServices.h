// The manager's side of what the connection pool and the TCP sources ask of it. Manager thread
// only, like the manager's own socket services it forwards to.
#pragma once

#include <algorithm>

#include "CLIConnectionServices.h"
#include "CLIDownloadManager.h"

class CLIDownloadManager::ConnectionServices : public CLIConnectionServices {
public:
    explicit ConnectionServices(CLIDownloadManager& manager) : m_manager(manager) {}

    DWNetEventSetEntry* addTCPSocketEntry(DWNetTcpSocket* socket) override;
    void removeTCPSocketEntry(DWNetEventSetEntry* entry) override;
    // The farewell goes out in one non-blocking send; what the socket cannot take at once is
    // dropped, as the connection is being closed anyway.
    void closeTcpSocket(DWNetTcpSocket* socket, const std::string& farewell) override;
    void closeMegaSocket(CLIMegaSocket* socket) override;

    // The manager's own operations of the same names.
    bool validateSourceSwitch(const std::string& version, bool isDriftwing,
                              const std::string& masterVersion) override;
    bool switchDriftwingSource(const std::string& version, const std::string& masterVersion,
                               CLIMegaSocket* socket) override;
    bool switchDwpSource(const std::string& version, const std::string& peerAddress,
                         const std::string& masterVersion, DWNetTcpSocket* socket) override;
    int32_t sendDriftwingSWITCH(CLIMegaSocket* socket, const std::string& version,
                                int kind) override;
    bool sendVeveduStopForVersion(const std::string& version, CLIMegaSocket* socket,
                                  int chunkToken) override;
    std::string uploadRefusal(const boost::shared_ptr<CLIFileAttributes>& file,
                              Shares joining) override {
        return m_manager.uploadRefusal(file, joining != Shares::NONE, joining == Shares::DRIFTWING);
    }
    // Not while the workers receive: a source served meanwhile reads its own bytes.
    bool receivesAhead() const override {
        return m_manager._receivers && m_manager._receivers->workerCount() > 0 &&
               !m_manager._aheadBatch;
    }
    void finishReceiveAhead() override { m_manager._finishReceiveAhead(); }
    void forgetReceiveAhead(const void* source) override {
        std::replace_if(
            m_manager._aheadSources.begin(), m_manager._aheadSources.end(),
            [source](const TCPSource* listed) { return listed == source; }, nullptr);
    }

private:
    CLIDownloadManager& m_manager;
};
