// The served-file hand-over: a serveFile request gives the connection's socket, with the request
// head and whatever output was still unsent, to the download manager as a cache request. The
// connection keeps its place in the local server's map and carries on when the socket comes back.
#include "CLILocalhostConnection.h"

#include <memory>

#include "CLICacheRequest.h"
#include "CLILocalhostManager.h"
#include "DW.h"

bool CLILocalhostConnection::handOverServedFile(const CLIAPIRequest::FilePtr& served) {
    CLILocalhostManager* manager = m_services.localhostManager;
    if (!DW_CHECK(DWLogCh::CLI_LOCALHOST_CONNECTION, manager != nullptr && m_socket != nullptr))
        return false;
    // The cache request owns the request head and the unsent output now: the socket returns
    // with nothing left to send, and the head is not read again before the next request.
    auto request = std::make_shared<CLICacheRequest>(
        m_socket, m_isHead, m_services.globalData, m_services.configuration, served,
        std::move(m_request), std::move(m_sendBuffer), m_services.clock);
    m_request = DWData();
    m_sendBuffer.clear();
    m_apiRequest.reset();
    m_responseReady = true;
    manager->pushCacheRequest(std::move(request));
    return true;
}
