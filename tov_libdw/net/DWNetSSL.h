// TLS over the library's TCP sockets: process start-up (which writes the trust files),
// contexts with behaviour flags, client and server connections on an open socket, and the check
// of the peer certificate (chain result and host name) once a handshake has finished.
//
// A context and its connections are used by one thread at a time; each user owns its context.
// Connections never close their socket. Results: null, false or 0 on failure, with a log line.
#pragma once

#include <string>

struct DWNetSslContext;
struct DWNetSslConnection;

// Context flags; callers combine them.
constexpr int DW_NET_SSL_NO_CHECK = 1;             // the peer-certificate check always passes
constexpr int DW_NET_SSL_MATCH_HOST = 2;           // the host name must match (client mode)
constexpr int DW_NET_SSL_MATCH_PARENT_DOMAIN = 4;  // the Common Name must be the host's parent
constexpr int DW_NET_SSL_ALLOW_PLAIN = 8;          // a plain-text peer continues as plain TCP
constexpr int DW_NET_SSL_CHECK_SAN = 16;           // subject-alternative DNS names first
constexpr int DW_NET_SSL_EXTRA_ROOTS = 32;         // trust "extraroot.pem" instead of "root.pem"

// The trust files, relative to the current folder (the installation folder at start-up).
extern const std::string s_DWRootCertsFile;       // "root.pem"
extern const std::string s_DWExtraRootCertsFile;  // "extraroot.pem"

// Once per process, before any context: initialises the TLS library and rewrites both trust
// files from the built-in texts. A failed write is logged and start-up goes on.
void DWNetSslInit();
// Certificates (PEM) that DWNetSslInit writes into both trust files after the built-in ones;
// empty: none. For a program that stands in an authority of its own (the agent the tests build
// trusts their certificate authority); the agent itself never calls it.
void DWNetSslAddRoots(const std::string& pem);

// A context owning one library context, or null (logged). certFile: PEM with the certificate
// chain and the private key (a server's); else certBase64 and keyBase64 (DER) when both are
// given. The trust file is chosen by DW_NET_SSL_EXTRA_ROOTS. The key is never logged.
DWNetSslContext* DWNetSslCreateContext(const std::string& certFile, const std::string& keyBase64,
                                       int flags, const std::string& certBase64);
// Null is ignored. Connections still open on it stay usable but save no session.
void DWNetSslDestroyContext(DWNetSslContext* ctx);

// A client connection on the socket for host ("name:port"); offers the context's saved session
// when it is for the same host. Sends nothing yet.
DWNetSslConnection* DWNetSslConnect(const std::string& host, int s, DWNetSslContext* ctx);
// One handshake step. True with *want 0 (done), 1 (wait for readable) or 2 (wait for writable).
// False when the handshake or the certificate check failed: the connection has been closed and
// the caller must drop its handle.
bool DWNetSslConnectContinue(int* want, DWNetSslConnection* conn);
// A server connection on an accepted socket, after one handshake step; later receives and sends
// complete the handshake. Null (closed) when it failed.
DWNetSslConnection* DWNetSslAccept(int s, DWNetSslContext* ctx);
// The read result (0 or below: classify with DWNetSslCallFailed). When the handshake finishes
// here and the certificate check fails the result is 0. Under DW_NET_SSL_ALLOW_PLAIN a peer that
// spoke plain text gets its bytes returned, the connection is freed and *conn becomes null: the
// socket goes on as plain TCP.
int DWNetSslRecv(char* buf, DWNetSslConnection** conn, int size);
// The write result; completes a pending handshake first (0 when its certificate check fails).
int DWNetSslSend(const char* buf, DWNetSslConnection* conn, int len);
// Null is ignored. A client connection leaves its session in the context for the next
// connection to the same host. The close notification is sent only when notifyPeer is set.
// Call it before the socket itself is closed.
void DWNetSslClose(DWNetSslConnection* conn, bool notifyPeer);
// For a result of 0 or below: false when the call only has to be repeated later, true when the
// connection failed or was closed by the peer (*sysError: the socket error, or 0).
bool DWNetSslCallFailed(int* sysError, DWNetSslConnection* conn, int ret);
// Certificate name matching, ignoring case: a leading "*." stands for exactly one whole label
// over at least two more; any other pattern must equal the host. "*" alone never matches.
bool DWNetSslHostMatchesPattern(const std::string& pattern, const std::string& host);
