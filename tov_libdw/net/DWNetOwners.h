// Owners for the socket layer's C-style records: a std::unique_ptr that frees its record with the
// layer's own function (close the socket or port, destroy the TLS context, close the event set).
#pragma once

#include <memory>

#include "DWNet.h"
#include "DWNetSSL.h"

struct DWNetTcpSocketCloser {
    void operator()(DWNetTcpSocket* socket) const { DWNetTcpSocketClose(socket); }
};
struct DWNetSslContextDestroyer {
    void operator()(DWNetSslContext* context) const { DWNetSslDestroyContext(context); }
};
struct DWNetTcpPortCloser {
    void operator()(DWNetTcpPort* port) const { DWNetTcpPortClose(port); }
};
// The set must be empty by then: its entries go first (DWNetEventSetRemoveEntry).
struct DWNetEventSetCloser {
    void operator()(DWNetEventSet* set) const { DWNetEventSetClose(set); }
};

using DWNetTcpSocketPtr = std::unique_ptr<DWNetTcpSocket, DWNetTcpSocketCloser>;
using DWNetSslContextPtr = std::unique_ptr<DWNetSslContext, DWNetSslContextDestroyer>;
using DWNetTcpPortPtr = std::unique_ptr<DWNetTcpPort, DWNetTcpPortCloser>;
using DWNetEventSetPtr = std::unique_ptr<DWNetEventSet, DWNetEventSetCloser>;
