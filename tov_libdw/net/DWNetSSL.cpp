/*
 * Runs TLS through OpenSSL over sockets that it never closes. DWNetSslInit writes the trust files,
 * DWNetSslCreateContext loads one of them, and DWNetSslConnect or DWNetSslAccept ties a context to
 * a socket. The handshake then moves on in DWNetSslConnectContinue, DWNetSslRecv or DWNetSslSend,
 * and checkOnce judges the peer when it finishes. The flags and the one kept client session hang
 * on the library context, the host on the library connection. Results of 0 or less go to
 * DWNetSslCallFailed, which reads the thread's OpenSSL error queue, so no other OpenSSL call
 * should come in between.
 */
#include "DWNetSSL.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "DW.h"
#include "DWFile.h"
#include "DWRootCerts.h"
#include "DWStrUtils.h"

const std::string s_DWRootCertsFile = "root.pem";
// Built from the line above, so the two definitions must keep this order; the result is
// "extraroot.pem".
const std::string s_DWExtraRootCertsFile = "extra" + s_DWRootCertsFile;

// Per-context data in the library context's application slot 0.
struct DWNetSslContextData {
    int flags = 0;
    std::string sessionHost;              // host of the client connection whose session is kept
    SSL_SESSION* savedSession = nullptr;  // one reference held here
};

struct DWNetSslContext {
    SSL_CTX* ctx = nullptr;
};

struct DWNetSslConnection {
    SSL* ssl = nullptr;
    bool certChecked = false;    // the peer check runs once, when the handshake finishes
    bool plainTextPeer = false;  // the peer answered the handshake with plain text (flag 8)
    bool certFailed = false;     // no byte moves once the peer check has failed
};

namespace {

// ----- the socket BIO -----------------------------------------------------------------------
// Reads and writes the socket with recv/send (MSG_NOSIGNAL: a peer that went away must not
// raise SIGPIPE) and never closes it. For contexts that allow plain-text peers it keeps a copy
// of what the handshake read, which is what the peer sent if it turns out to speak plain text.
// End of stream is not reported as such, so that a peer closing during the handshake reads as
// the library's "syscall" error with an empty queue, and never as a clean TLS close.

struct SocketBioState {
    int fd = -1;
    bool recording = false;
    // Set when a chunk did not fit. The copy then has a gap, so _DWNetSslHandlePlainText refuses
    // to hand it on.
    bool overflow = false;
    std::string recorded;
};

const size_t S_MAX_RECORDED = 65536;  // bytes kept while the handshake runs

// The retry flag decides what the library reports: -1 with it becomes SSL_ERROR_WANT_READ and the
// call can be repeated, -1 without it becomes SSL_ERROR_SYSCALL.
int socketBioRead(BIO* bio, char* buffer, int length) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = recv(state->fd, buffer, static_cast<size_t>(length), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
    // _DWNetSslLogTrueError tells a closed connection from a socket error by errno being 0; a
    // stale value would be logged as an error.
    if (n == 0) errno = 0;  // end of stream: no socket error to report
    if (n > 0 && state->recording) {
        // With 65000 bytes kept, a chunk of 1000 would make 66000, above 65536, so it is left out
        // whole and overflow is set. The library still gets the chunk; only the copy is
        // incomplete.
        if (state->recorded.size() + static_cast<size_t>(n) <= S_MAX_RECORDED)
            state->recorded.append(buffer, static_cast<size_t>(n));
        else
            state->overflow = true;
    }
    return static_cast<int>(n);
}

int socketBioWrite(BIO* bio, const char* buffer, int length) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = send(state->fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

long socketBioCtrl(BIO* bio, int cmd, long, void* ptr) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    switch (cmd) {
        // The library flushes during the handshake and takes 0 or less as a failure. Nothing is
        // buffered here, so success can be reported at once.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_C_GET_FD:
            if (ptr) *static_cast<int*>(ptr) = state->fd;
            return state->fd;
        default:
            // BIO_eof also ends up here: 0 says that the stream is not at its end, which keeps the
            // library from turning a peer's close into an "unexpected end of file" error.
            return 0;
    }
}

int socketBioCreate(BIO* bio) {
    BIO_set_data(bio, new SocketBioState());
    BIO_set_init(bio, 1);
    return 1;
}

int socketBioDestroy(BIO* bio) {
    delete static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    // One method table serves every connection. The static initialiser runs once even when threads
    // race for it, and the table lives until the process ends.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "DW socket");
        BIO_meth_set_read(m, socketBioRead);
        BIO_meth_set_write(m, socketBioWrite);
        BIO_meth_set_ctrl(m, socketBioCtrl);
        BIO_meth_set_create(m, socketBioCreate);
        BIO_meth_set_destroy(m, socketBioDestroy);
        return m;
    }();
    return method;
}

SocketBioState* socketState(SSL* ssl) {
    BIO* bio = SSL_get_rbio(ssl);
    return bio ? static_cast<SocketBioState*>(BIO_get_data(bio)) : nullptr;
}

void stopRecording(SSL* ssl) {
    if (SocketBioState* state = socketState(ssl)) {
        state->recording = false;
        std::string().swap(state->recorded);
    }
}

// ----- helpers ----------------------------------------------------------------------------

DWNetSslContextData* contextData(SSL* ssl) {
    // Null once DWNetSslDestroyContext has run, even while connections still hold the library
    // context, so callers must test it.
    return static_cast<DWNetSslContextData*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// Null for accepted connections: only DWNetSslConnect attaches a host.
std::string* hostOf(SSL* ssl) {
    return static_cast<std::string*>(SSL_get_app_data(ssl));
}

std::string firstErrorText() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

std::string issuerName(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return "Error obtaining issuer name";
    std::string name;
    if (X509_NAME_print_ex(bio, X509_get_issuer_name(cert), 0, XN_FLAG_ONELINE) < 0) {
        name = "Error obtaining issuer name";
    } else {
        char piece[64];
        int n;
        while ((n = BIO_read(bio, piece, sizeof(piece))) > 0)
            name.append(piece, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return name;
}

std::string verifyReason(long code) {
    switch (code) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "Certificate not yet valid";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "Certificate expired";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "Self-signed certificate";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return "Unable to get issuer cert locally";
        default:
            return X509_verify_cert_error_string(code);
    }
}

// True when the text is a literal IPv4 or IPv6 address (no server name is sent for those).
bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

DWNetSslConnection* newConnection(int s, DWNetSslContext* ctx) {
    SSL* ssl = SSL_new(ctx->ctx);
    if (!ssl) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "SSL_new failed: " + firstErrorText());
        return nullptr;
    }
    SSL_clear(ssl);
    BIO* bio = BIO_new(socketBioMethod());
    if (!bio) {
        SSL_free(ssl);
        return nullptr;
    }
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    state->fd = s;
    const DWNetSslContextData* data =
        static_cast<DWNetSslContextData*>(SSL_CTX_get_app_data(ctx->ctx));
    state->recording = data && (data->flags & DW_NET_SSL_ALLOW_PLAIN);
    // Passing the same BIO for both directions hands over a single reference; SSL_free later frees
    // the BIO together with its state.
    SSL_set_bio(ssl, bio, bio);
    auto* conn = new DWNetSslConnection();
    conn->ssl = ssl;
    return conn;
}

}  // namespace

// ----- private operations -------------------------------------------------------------------

void _DWNetSslLogTrueError(int* sysError, int ret, int sslError) {
    // Drains the error queue into the log. sysError is written only for an errno value or, as 0,
    // for an unexpected code; in the other cases the caller's value stays as it was.
    const int rc = ret;
    DW_ASSERT(DWLogCh::DW_NET_SSL, rc <= 0);
    if (sslError == SSL_ERROR_SSL) {
        int i = 0;
        char text[256];
        while (unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, text, sizeof(text));
            DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                        "Error " + DWIntToString(i++) + ": SSL_ERROR_SSL = " + text);
        }
        if (i == 0) {
            DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Error: SSL_ERROR_SSL = empty error queue");
            DW_CHECK(DWLogCh::DW_NET_SSL, false);
        }
    } else if (sslError == SSL_ERROR_SYSCALL) {
        // Read first, because the logging and library calls below may change errno.
        const int savedErrno = errno;
        int i = 0;
        char text[256];
        while (unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, text, sizeof(text));
            DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                        "Error " + DWIntToString(i++) + ": SSL_ERROR_SYSCALL = " + text);
        }
        if (i == 0) {
            // The library reports a peer's end of stream as -1 with no system error.
            if (ret == 0 || savedErrno == 0) {
                DW_LOG_INFO(DWLogCh::DW_NET_SSL,
                            "Error: SSL_ERROR_SYSCALL = <Underlying socket connection closed.>");
            } else {
                if (sysError) *sysError = savedErrno;
                std::string message;
                DWLog::formatSystemError(static_cast<uint32_t>(savedErrno), &message);
                if (savedErrno == ECONNRESET)
                    DW_LOG_INFO(DWLogCh::DW_NET_SSL, "Error: SSL_ERROR_SYSCALL = " + message);
                else
                    DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Error: SSL_ERROR_SYSCALL = " + message);
            }
        }
    } else {
        if (sysError) *sysError = 0;
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "Error: not SSL_ERROR_{SSL|SYSCALL} = " + DWIntToString(sslError));
    }
}

bool _DWNetSslIsPlainTextPeer(SSL* ssl, int ret) {
    const DWNetSslContextData* data = contextData(ssl);
    if (!data || !(data->flags & DW_NET_SSL_ALLOW_PLAIN)) return false;
    if (SSL_get_error(ssl, ret) != SSL_ERROR_SSL) return false;
    // Peeking leaves the entry in the queue, so that after a false result the caller can still get
    // and log the real error.
    const int reason = ERR_GET_REASON(ERR_peek_error());
    if (reason != SSL_R_HTTP_REQUEST && reason != SSL_R_UNKNOWN_PROTOCOL) return false;
    ERR_clear_error();
    return true;
}

// Ends the TLS connection and gives the caller the bytes its handshake consumed, which the socket
// will not deliver again. With 18 bytes kept and a size of 4096 it copies 18, returns 18 and sets
// *conn to null, leaving the caller with the bare socket. With 5000 bytes kept it returns 0 and
// *conn stays as it is.
int _DWNetSslHandlePlainText(int size, char* buf, DWNetSslConnection** conn) {
    SocketBioState* state = socketState((*conn)->ssl);
    const size_t held = state ? state->recorded.size() : 0;
    if (!state || state->overflow || held > static_cast<size_t>(size)) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "SSL read more than we can handle. SSL read: " + DWUInt64ToString(held) +
                        " want: " + DWIntToString(size));
        return 0;
    }
    if (held) memcpy(buf, state->recorded.data(), held);
    // Closing frees the recorded bytes, so the copy above has to come first. No close alert is
    // sent, as the peer does not speak TLS.
    DWNetSslClose(*conn, false);
    *conn = nullptr;
    return static_cast<int>(held);
}

// Offers the kept session for resumption. The host is compared as given to DWNetSslConnect, port
// included, so a session from "example.org:443" is not offered to "example.org:8443".
bool _DWNetSslGetPrevSession(const std::string& host, SSL* ssl) {
    DWNetSslContextData* data = contextData(ssl);
    if (!data || !data->savedSession) {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "No previous session exists.");
        return false;
    }
    SSL_SESSION* session = data->savedSession;
    bool reused = false;
    // A session from second 1000 with a timeout of 300 still counts at 1300 and is dropped from
    // 1301 on.
    if (SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <
        static_cast<long>(time(nullptr))) {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Previous session timed out.");
    } else if (!DWEqualsI(data->sessionHost, host)) {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Previous session host '" + data->sessionHost +
                                              "' doesn't match current host '" + host + "'");
    } else if (SSL_set_session(ssl, session) == 1) {
        reused = true;
    } else {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "SSL_set_session failed: " + firstErrorText());
    }
    // A session that could not be used is given up at once, so a connection to another host
    // empties the slot. On success the slot keeps its reference, as SSL_set_session takes one of
    // its own.
    if (!reused) {
        SSL_SESSION_free(session);
        data->savedSession = nullptr;
    }
    return reused;
}

namespace {

// The peer's chain ended at a trusted root; a warning names the host and issuer when it did not.
bool chainVerified(SSL* ssl, X509* cert, const std::string& host) {
    // No verify mode is set on the context, so a client handshake completes even when the chain
    // fails; the stored result tested here is what turns such a peer away.
    const long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_OK) return true;
    DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Didn't receive X509_V_OK, got: '" + DWInt64ToString(verify) +
                                         "' (" + verifyReason(verify) + ") for host '" + host +
                                         "', issuer name '" + issuerName(cert) + "'.");
    return false;
}

// An ASN.1 string as UTF-8; false when it cannot be converted.
bool utf8Of(const ASN1_STRING* field, std::string& text) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, field);
    if (length < 0) return false;
    // The explicit length keeps embedded NUL bytes, which usableCommonName looks for.
    text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

// Both fields stay false when SAN records are not checked at all, so a false present does not
// prove that the certificate has none.
struct SanMatch {
    bool present = false;  // the certificate names at least one DNS record
    bool matched = false;
};

SanMatch matchSubjectAltNames(X509* cert, const std::string& host) {
    SanMatch san;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    const int count = names ? sk_GENERAL_NAME_num(names) : 0;
    for (int i = 0; i < count && !san.matched; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        // Set before the conversion, so a DNS record that cannot be read still counts as present.
        san.present = true;
        std::string dns;
        if (!utf8Of(name->d.dNSName, dns)) {
            DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                        "Certificate validation error: could not convert field from ASN1 to UTF8.");
            continue;
        }
        if (DWNetSslHostMatchesPattern(dns, host)) {
            san.matched = true;
            DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "SubjectAltName DNS record '" + host +
                                                  "' matched (out of " + DWIntToString(count) +
                                                  " records)");
        }
    }
    GENERAL_NAMES_free(names);
    if (san.present && !san.matched)
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "Checked cert's subjectAltNames but no match found. Host '" + host + "'");
    return san;
}

// The subject's last Common Name; false when there is none or it cannot be trusted (not
// convertible, or a NUL inside that could hide a name behind an accepted prefix). commonName
// holds what was read either way.
bool usableCommonName(X509* cert, const std::string& host, std::string& commonName) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = -1, last = -1, entries = 0;
    // Each call continues after the index it is given, -1 being the start. Common Names at
    // positions 2 and 5 leave last at 5 and entries at 2, and the one at 5 is used.
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) {
        last = index;
        ++entries;
    }
    if (entries > 1)
        DW_LOG_WARN(
            DWLogCh::DW_NET_SSL,
            "\"Subject\" field in the certificate contains more than one Common Name entry.");
    if (last < 0) return false;
    if (!utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)), commonName)) {
        DW_LOG_WARN(
            DWLogCh::DW_NET_SSL,
            "Certificate validation error: could not convert CommonName from ASN1 to UTF8.");
        return false;
    }
    // strlen stops at the first NUL: for "a.org", a NUL and ".b.org" it gives 5 against a size of
    // 12, so the name is refused.
    if (strlen(commonName.c_str()) < commonName.size()) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "SSL certificate common name contains NULL - possibly a null-prefix "
                    "attack. Host '" +
                        host + "'");
        return false;
    }
    return true;
}

// The Common Name names the host, or with DW_NET_SSL_MATCH_PARENT_DOMAIN the host's parent.
bool commonNameMatches(const std::string& commonName, const std::string& host, int flags) {
    if (flags & DW_NET_SSL_MATCH_PARENT_DOMAIN) {
        const size_t dot = host.find('.');
        return dot != std::string::npos && dot + 1 < host.size() &&
               DWEqualsI(commonName, host.substr(dot + 1));
    }
    return DWNetSslHostMatchesPattern(commonName, host);
}

}  // namespace

// Without DW_NET_SSL_NO_CHECK a host must be attached, which only DWNetSslConnect does, so
// accepted connections pass only in contexts that carry that flag. For the others the chain has to
// verify first, and then a SAN record or the Common Name has to match the host.
bool _DWNetSslCheckCert(SSL* ssl) {
    if (!ssl) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Failed to check certificate - received NULL paramater.");
        return false;
    }
    // Once the context is destroyed the flags read as 0: the check is then not skipped, and it
    // compares the Common Name alone.
    const DWNetSslContextData* data = contextData(ssl);
    const int flags = data ? data->flags : 0;
    if (flags & DW_NET_SSL_NO_CHECK) {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Certificate checking disabled for this context.");
        return true;
    }
    if ((flags & DW_NET_SSL_MATCH_HOST) && (flags & DW_NET_SSL_MATCH_PARENT_DOMAIN))
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "SSL flags are set incorrectly!");
    const std::string* attached = hostOf(ssl);
    if (!attached) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Certificate checking not disabled but no host set!");
        return false;
    }
    const std::string host = attached->substr(0, attached->find(':'));
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
    if (!cert) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "Failed to check certificate - SSL_get_peer_certificate returned NULL.");
        return false;
    }
    if (!chainVerified(ssl, cert.get(), host)) return false;

    const SanMatch san =
        (flags & DW_NET_SSL_CHECK_SAN) ? matchSubjectAltNames(cert.get(), host) : SanMatch();
    std::string commonName;
    const bool commonNameUsable = usableCommonName(cert.get(), host, commonName);
    if (san.matched) return true;
    if (commonNameUsable && !commonName.empty() && commonNameMatches(commonName, host, flags)) {
        if (san.present)
            DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                        "Host '" + host +
                            "' doesn't match any existing SAN DNS records but matches CN field '" +
                            commonName + "'. This violates the RFC.");
        return true;
    }
    DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                "Host '" + host + "' doesn't match CN/SANs (CN '" + commonName +
                    "', checked SANs (bool):" + (san.present ? "1" : "0") + ")");
    return false;
}

// ----- public operations --------------------------------------------------------------------

namespace {

std::mutex s_addedRootsLock;
std::string s_addedRoots;

}  // namespace

// Replaces roots given earlier instead of adding to them. The text takes effect at the next
// DWNetSslInit, which writes the files, and for contexts created after that.
void DWNetSslAddRoots(const std::string& pem) {
    std::lock_guard<std::mutex> guard(s_addedRootsLock);
    s_addedRoots = pem;
}

// The library locks itself (OpenSSL 3 has no locking callback), so start-up only initialises it
// and writes the trust files.
void DWNetSslInit() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::string added;
    {
        std::lock_guard<std::mutex> guard(s_addedRootsLock);
        added = s_addedRoots;
    }
    if (!added.empty() && added.back() != '\n') added += '\n';
    DW_LOG_INFO(DWLogCh::DW_NET_SSL, "Saving root certs to '" + s_DWRootCertsFile + "'");
    DW_CHECK(DWLogCh::DW_NET_SSL,
             DWFileSaveString(s_DWRootCertsFile, std::string(ROOT_CA_CERTS) + added));
    std::string extraRootCaCerts = ROOT_CA_CERTS;
    for (size_t i = 0; i < DW_EXTRA_ROOT_CERT_LINE_COUNT; ++i)
        extraRootCaCerts += DW_EXTRA_ROOT_CERT_LINES[i];
    DW_LOG_INFO(DWLogCh::DW_NET_SSL, "Saving extra root certs to '" + s_DWExtraRootCertsFile + "'");
    DW_CHECK(DWLogCh::DW_NET_SSL,
             DWFileSaveString(s_DWExtraRootCertsFile, extraRootCaCerts + added));
}

// The context's own certificate comes either from certFile, a PEM file holding both chain and
// private key, or from certBase64 and keyBase64, base64 of DER with an RSA key; certFile wins if
// given. With neither, or with just one of the base64 texts, the context has no certificate.
// Whether it serves as client or server is decided for each connection.
DWNetSslContext* DWNetSslCreateContext(const std::string& certFile, const std::string& keyBase64,
                                       int flags, const std::string& certBase64) {
    // firstErrorText reports the oldest entry, so one left over from earlier work would be logged
    // as the reason for a failure here.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "SSL_CTX_new failed: " + firstErrorText());
        return nullptr;
    }
    auto fail = [ctx](const std::string& message) -> DWNetSslContext* {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, message);
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (!certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
            return fail("Can't read certificate file: " + certFile +
                        " reason: " + firstErrorText());
        if (SSL_CTX_use_PrivateKey_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("Can't read key file: " + certFile + " reason: " + firstErrorText());
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else if (!certBase64.empty() && !keyBase64.empty()) {
        std::string der(certBase64.size(), '\0');
        int length = DWFromBase64(certBase64, der.data(), der.size());
        if (length <= 0 ||
            SSL_CTX_use_certificate_ASN1(ctx, length,
                                         reinterpret_cast<const unsigned char*>(der.data())) != 1)
            return fail("Can't read certificate: " + certBase64 + " reason: " + firstErrorText());
        std::string key(keyBase64.size(), '\0');
        length = DWFromBase64(keyBase64, key.data(), key.size());
        const bool keyOk =
            length > 0 &&
            SSL_CTX_use_PrivateKey_ASN1(
                EVP_PKEY_RSA, ctx, reinterpret_cast<const unsigned char*>(key.data()), length) == 1;
        // Wiped before keyOk is looked at, so the decoded key does not stay behind in freed memory
        // on either path; the library has parsed its own copy by now.
        OPENSSL_cleanse(key.data(), key.size());
        if (!keyOk) return fail("Can't read key:  reason: " + firstErrorText());
    }
    const std::string& trustFile =
        (flags & DW_NET_SSL_EXTRA_ROOTS) ? s_DWExtraRootCertsFile : s_DWRootCertsFile;
    // There is no context without the trust file, which is why DWNetSslInit comes first.
    if (SSL_CTX_load_verify_locations(ctx, trustFile.c_str(), nullptr) != 1)
        return fail("Can't read CA list from: " + trustFile + " reason: " + firstErrorText());
    auto* data = new DWNetSslContextData();
    data->flags = flags;
    SSL_CTX_set_app_data(ctx, data);
    // A write that has to be repeated may then come from another address, as long as the bytes are
    // the same. Without this mode OpenSSL rejects the moved buffer as a bad write retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto* context = new DWNetSslContext();
    context->ctx = ctx;
    return context;
}

void DWNetSslDestroyContext(DWNetSslContext* ctx) {
    if (!ctx) return;
    auto* data = static_cast<DWNetSslContextData*>(SSL_CTX_get_app_data(ctx->ctx));
    // Connections may outlive the context (the library keeps it alive for them): they must not
    // find the data that is freed here.
    SSL_CTX_set_app_data(ctx->ctx, nullptr);
    if (data) {
        if (data->savedSession) SSL_SESSION_free(data->savedSession);
        delete data;
    }
    SSL_CTX_free(ctx->ctx);
    delete ctx;
}

// Only prepares the connection: no byte is sent until DWNetSslConnectContinue, DWNetSslSend or
// DWNetSslRecv drives the handshake. After a null result the socket is still open and the caller's
// to close.
DWNetSslConnection* DWNetSslConnect(const std::string& host, int s, DWNetSslContext* ctx) {
    if (!DW_CHECK(DWLogCh::DW_NET_SSL, ctx != NULL)) return nullptr;
    DWNetSslConnection* conn = newConnection(s, ctx);
    if (!conn) return nullptr;
    SSL_set_connect_state(conn->ssl);
    SSL_set_app_data(conn->ssl, new std::string(host));
    // Name-based servers pick their certificate by the name the client asks for.
    const std::string name = host.substr(0, host.find(':'));
    if (!name.empty() && !isAddressLiteral(name)) SSL_set_tlsext_host_name(conn->ssl, name.c_str());
    if (_DWNetSslGetPrevSession(host, conn->ssl))
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL,
                     "Attempting to reuse a previous SSL session to '" + host + "'");
    return conn;
}

// Runs the peer check once, at the end of the handshake; logs its outcome.
static bool checkOnce(DWNetSslConnection* conn) {
    stopRecording(conn->ssl);
    if (conn->certChecked) return !conn->certFailed;
    conn->certChecked = true;
    if (!_DWNetSslCheckCert(conn->ssl)) {
        conn->certFailed = true;
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Certificate did not pass x.509 verification.");
        return false;
    }
    DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Certificate passed x.509 verification.");
    return true;
}

// Takes one handshake step. True with *want 0 means done, with 1 wait until the socket is readable
// and with 2 until it is writable, then call again. After false a conn that was passed in has been
// closed and freed, so the caller must drop its pointer.
bool DWNetSslConnectContinue(int* want, DWNetSslConnection* conn) {
    if (!DW_CHECK(DWLogCh::DW_NET_SSL, conn != NULL)) return false;
    ERR_clear_error();
    const int ret = SSL_connect(conn->ssl);
    if (ret > 0) {
        if (want) *want = 0;
        if (!checkOnce(conn)) {
            DWNetSslClose(conn, true);
            return false;
        }
        return true;
    }
    // Must come before _DWNetSslLogTrueError, which empties the queue this test reads. The result
    // looks like a finished handshake; the next DWNetSslRecv sees plainTextPeer and hands over the
    // recorded bytes.
    if (_DWNetSslIsPlainTextPeer(conn->ssl, ret)) {
        conn->plainTextPeer = true;
        if (want) *want = 0;
        return true;
    }
    const int error = SSL_get_error(conn->ssl, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (want) *want = error == SSL_ERROR_WANT_READ ? 1 : 2;
        return true;
    }
    _DWNetSslLogTrueError(nullptr, ret, error);
    DWNetSslClose(conn, true);
    return false;
}

// Takes the first handshake step at once. The connection returned may still be in its handshake,
// which later DWNetSslRecv and DWNetSslSend calls carry on. On a null result the connection is
// already freed, while the socket stays open.
DWNetSslConnection* DWNetSslAccept(int s, DWNetSslContext* ctx) {
    if (!DW_CHECK(DWLogCh::DW_NET_SSL, ctx != NULL)) return nullptr;
    DWNetSslConnection* conn = newConnection(s, ctx);
    if (!conn) return nullptr;
    SSL_set_accept_state(conn->ssl);
    ERR_clear_error();
    const int ret = SSL_accept(conn->ssl);
    if (ret > 0) {
        if (!checkOnce(conn)) {
            DWNetSslClose(conn, true);
            return nullptr;
        }
        return conn;
    }
    if (_DWNetSslIsPlainTextPeer(conn->ssl, ret)) {
        conn->plainTextPeer = true;
        return conn;
    }
    const int error = SSL_get_error(conn->ssl, ret);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        _DWNetSslLogTrueError(nullptr, ret, error);
        DWNetSslClose(conn, true);
        return nullptr;
    }
    return conn;
}

// Returns what SSL_read gave, for DWNetSslCallFailed to judge, or 0 when the peer check has
// failed. After a plain-text handover *conn is null and the bytes come from the handshake copy, so
// the caller must look at *conn after each call.
int DWNetSslRecv(char* buf, DWNetSslConnection** conn, int size) {
    DW_ASSERT(DWLogCh::DW_NET_SSL, conn && *conn);
    SSL* ssl = (*conn)->ssl;
    if ((*conn)->certFailed) return 0;
    // Noted before SSL_read, which can finish the handshake itself; the difference between before
    // and after shows that the peer check is due.
    const bool wasFinished = SSL_is_init_finished(ssl);
    if (!wasFinished && (*conn)->plainTextPeer) {
        DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Downgrading connection to non-SSL.");
        return _DWNetSslHandlePlainText(size, buf, conn);
    }
    ERR_clear_error();
    const int ret = SSL_read(ssl, buf, size);
    if (!wasFinished) {
        if (SSL_is_init_finished(ssl)) {
            if (SSL_session_reused(ssl)) DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "SSL session reused.");
            // SSL_read may already have put payload into buf during this call; returning 0 keeps
            // it from being reported to the caller.
            if (!checkOnce(*conn)) return 0;
        } else if (ret <= 0 && _DWNetSslIsPlainTextPeer(ssl, ret)) {
            DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "Downgrading connection to non-SSL.");
            return _DWNetSslHandlePlainText(size, buf, conn);
        }
    }
    return ret;
}

int DWNetSslSend(const char* buf, DWNetSslConnection* conn, int len) {
    DW_ASSERT(DWLogCh::DW_NET_SSL, conn);
    SSL* sslConn = conn->ssl;
    if (conn->certFailed) return 0;
    ERR_clear_error();
    if (SSL_is_init_finished(sslConn)) {
        if (!conn->certChecked && !checkOnce(conn)) return 0;
        return SSL_write(sslConn, buf, len);
    }
    // The handshake is driven by hand here and not left to SSL_write, which could finish it and
    // send buf in one go, before checkOnce has judged the peer.
    int ret;
    if (SSL_in_connect_init(sslConn)) {
        ret = SSL_connect(sslConn);
    } else {
        DW_CHECK(DWLogCh::DW_NET_SSL, SSL_in_accept_init(sslConn));
        ret = SSL_accept(sslConn);
    }
    // Nothing of buf has been sent yet. If DWNetSslCallFailed finds no failure in ret, the caller
    // has to send the same data again later.
    if (!SSL_is_init_finished(sslConn)) return ret;
    if (SSL_session_reused(sslConn)) DW_LOG_TRACE(DWLogCh::DW_NET_SSL, "SSL session reused.");
    if (!checkOnce(conn)) return 0;
    return SSL_write(sslConn, buf, len);
}

void DWNetSslClose(DWNetSslConnection* conn, bool notifyPeer) {
    if (!conn) return;
    SSL* ssl = conn->ssl;
    if (std::string* host = hostOf(ssl)) {
        // Only a session whose peer passed the check may be offered again.
        DWNetSslContextData* data = contextData(ssl);
        if (data && conn->certChecked && !conn->certFailed) {
            data->sessionHost = *host;
            if (data->savedSession) SSL_SESSION_free(data->savedSession);
            // SSL_get1_session adds the reference that savedSession holds, so the session outlives
            // ssl. Taking it at the close also catches TLS 1.3 tickets, which arrive after the
            // handshake.
            data->savedSession = SSL_get1_session(ssl);
        }
        delete host;
        SSL_set_app_data(ssl, nullptr);
    }
    if (!notifyPeer) SSL_set_quiet_shutdown(ssl, 1);
    // Called once, so it does not wait for the peer's own close alert. Errors it leaves are
    // dropped below, since they would otherwise show up in the thread's next OpenSSL call.
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    delete conn;
}

// Judges the result of the DWNetSslRecv or DWNetSslSend call made just before. False for a ret of
// 0 or less means that the call has to be repeated once the socket is ready. A positive ret
// returns before conn is looked at, so the null left by a plain-text handover is accepted.
bool DWNetSslCallFailed(int* sysError, DWNetSslConnection* conn, int ret) {
    if (ret > 0) return false;
    if (!DW_CHECK(DWLogCh::DW_NET_SSL, conn != NULL)) return true;
    const int code = SSL_get_error(conn->ssl, ret);
    bool failed = true;
    switch (code) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_X509_LOOKUP:
        case SSL_ERROR_WANT_CONNECT:
            failed = false;
            break;
        // The peer ended TLS with a close alert. This counts as failed, with system error 0 to
        // tell it from socket trouble.
        case SSL_ERROR_ZERO_RETURN:
            if (sysError) *sysError = 0;
            break;
        default:
            _DWNetSslLogTrueError(sysError, ret, code);
            break;
    }
    ERR_clear_error();
    return failed;
}

// The match itself is the library's (X509_check_host) on a throwaway certificate that carries
// the pattern as its only DNS name: wildcards only as a whole leftmost label ("*example.org"
// is no wildcard, so it never matches "badexample.org"), never over a single-label suffix.
bool DWNetSslHostMatchesPattern(const std::string& patternIn, const std::string& hostIn) {
    std::string pattern = patternIn, host = hostIn;
    DWTrim(pattern);
    DWTrim(host);
    if (pattern.empty() || host.empty()) return false;
    if (pattern == "*") {
        DW_LOG_WARN(DWLogCh::DW_NET_SSL, "Forced not to mach a suspicious certificate, hostname '" +
                                             host + "', matching pattern '" + pattern + "'");
        return false;
    }
    // The search starts at index 1, so "*.example.org" passes silently while "w*.example.org" is
    // reported. This is only a warning: the flag given to X509_check_host below is what rejects a
    // partial wildcard.
    if (pattern.find('*', 1) != std::string::npos)
        DW_LOG_WARN(DWLogCh::DW_NET_SSL,
                    "When matching cert, one of SAN or CN fields contained a wildcard, but did not "
                    "start with it.");
    // A leading dot would ask the library for "any name below", which no host text means.
    if (host[0] == '.' || host.find('\0') != std::string::npos) return false;

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!cert || !names || !name || !dns ||
        ASN1_STRING_set(dns, pattern.data(), static_cast<int>(pattern.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(name);
        sk_GENERAL_NAME_free(names);
        return false;
    }
    // From here name owns dns, and after the push names owns name, so the single
    // GENERAL_NAMES_free below releases all three.
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    sk_GENERAL_NAME_push(names, name);
    const bool added =
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!added) return false;
    return X509_check_host(
               cert.get(), host.data(), host.size(),
               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
               nullptr) == 1;
}
