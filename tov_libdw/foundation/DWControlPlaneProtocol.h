// The vocabulary of the control plane: every message between the agent and a control node, or a
// STUN host for the reachability check, and its header names. A message is DWData text whose
// start line is S_DWP + the method; header names compare ignoring case.
//
//   CLI_CN_*   agent -> control node        CN_CLI_*  control node -> agent
//   CLI_STUN_* agent -> STUN host           STUN_CLI_* STUN host -> agent
//   ADMIN_CLI_* node's delayed commands     AUTH_STATUS, STAT, ACK: no prefix
//
// Once a key is set, any message may carry the signing headers S_SSEQ / S_RSEQ and S_SIG last.
// Names that no client code uses (messages between server roles) stand at the end.
#pragma once

#include <cstddef>
#include <string>

#include "DWEnumeration.h"

namespace DWControlPlaneProtocol {

inline constexpr char S_DWP[] = "DWP/1.0 ";  // the start line's protocol and its blank
inline constexpr char S_CONTENT_LENGTH[] = "Content-Length";
inline constexpr char S_SSEQ[] = "Sseq";  // the sender's start number, first signed message
inline constexpr char S_RSEQ[] = "Rseq";  // the other side's start number + n, later ones
inline constexpr char S_SIG[] = "Sig";    // Base64 HMAC-SHA1 of every byte before its line
inline constexpr char S_LOG_TAG[] = "CLI_CN_MSG";  // the log's name for a message to a node

// "DWP/1.0 <method>", a message's start line.
inline std::string startLineOf(const char* method) {
    return std::string(S_DWP) + method;
}

// ----- agent to control node -----------------------------------------------------------------

struct CliCnLogin {
    static constexpr char S_METHOD[] = "CLI_CN_LOGIN";
    // In the order the login sets them.
    static constexpr char S_GUID[] = "Guid";
    static constexpr char S_CLIENT_TYPE[] = "ClientType";  // S_CLIENT_TYPE_PREFIX + build id
    static constexpr char S_CLIENT_OS[] = "ClientOs";
    static constexpr char S_DEPLOY_ID[] = "DeployId";
    static constexpr char S_CLIENT_BIN_ID[] = "ClientBinId";
    static constexpr char S_COMPONENT_VERSION[] = "ComponentVersion";
    static constexpr char S_RUNNING_CLIENT_BIN_ID[] = "RunningClientBinId";
    static constexpr char S_RUNNING_COMPONENT_VERSION[] = "RunningComponentVersion";
    static constexpr char S_PLATFORM[] = "Platform";
    static constexpr char S_UPLOAD_STATUS[] = "UploadStatus";
    static constexpr char S_INSTALL_CUST_CODE[] = "InstallCustCode";
    static constexpr char S_INSTALL_TIME_STAMP_SEC[] = "InstallTimeStampSec";
    static constexpr char S_CLIENT_GUID_HISTORY[] = "ClientGuidHistory";
    // The nodes tell builds apart by these texts, whatever the agent runs on.
    static constexpr char S_CLIENT_TYPE_PREFIX[] = "skyloom_win_";
    static constexpr char S_PLATFORM_VALUE[] = "win";
    static constexpr size_t S_GUID_HISTORY_LENGTH = 5;
};
struct CliCnLogoff {
    static constexpr char S_METHOD[] = "CLI_CN_LOGOFF";
};
struct Stat {
    static constexpr char S_METHOD[] = "STAT";  // keepalive, both ways; answered with ACK
};
struct Ack {
    static constexpr char S_METHOD[] = "ACK";
};
struct CliCnInstall {
    static constexpr char S_METHOD[] = "CLI_CN_INSTALL";
    static constexpr char S_INSTALL_CUST_CODE[] = "InstallCustCode";
};
struct CliCnUninstall {
    static constexpr char S_METHOD[] = "CLI_CN_UNINSTALL";
    static constexpr char S_APP_NAME[] = "AppName";
    static constexpr char S_REMOVED[] = "Removed";
};
struct CliCnConfigUpdate {
    static constexpr char S_METHOD[] = "CLI_CN_CONFIG_UPDATE";
    static constexpr char S_CLIENT_BIN_ID[] = "ClientBinId";
    static constexpr char S_COMPONENT_VERSION[] = "ComponentVersion";
    static constexpr char S_DEPLOY_ID[] = "DeployId";
    static constexpr char S_UPLOAD_STATUS[] = "UploadStatus";
};
struct CliCnClientStats {
    static constexpr char S_METHOD[] = "CLI_CN_CLIENTSTATS";
    static constexpr char S_MEMORY_USE[] = "MemoryUse";
    static constexpr char S_CPU_USE[] = "CPUUse";
    static constexpr char S_MAX_MEMORY_USE[] = "MaxMemoryUse";
    static constexpr char S_MAX_CPU_USE[] = "MaxCPUUse";
    static constexpr char S_NUM_ACTIVE_SHARES[] = "NumActiveShares";
    static constexpr char S_NUM_ACTIVE_DRIFTWING_SOURCES[] = "NumActiveDriftwingSources";
    static constexpr char S_TOTAL_NUM_FILES[] = "TotalNumFiles";
    static constexpr char S_NAT_TYPE[] = "NATType";
    static constexpr char S_UL_DL_RATIO_X1000[] = "ULDLRatioX1000";
};

// The download status report (CLI_CN_DLSTAT2; a file of the old mechanism sends the first
// version, Cid and Url alone). The engine fills it, the control-plane thread adds
// S_TIME_STAMP_OFFSET_MSEC when it sends it.
struct CliCnDlStat {
    static constexpr char S_METHOD[] = "CLI_CN_DLSTAT2";
    static constexpr char S_METHOD_V1[] = "CLI_CN_DLSTAT";
    // The status the report carries for a file.
    class StatusValue : public DWEnumeration {
    public:
        static const StatusValue COMPLETE;
        static const StatusValue DISCONNECTED;
        static const StatusValue DOWNLOADING;
        static const StatusValue PAUSED;

    private:
        explicit StatusValue(const std::string& name) : DWEnumeration(name) {}
    };
    static constexpr char S_INITIATED[] = "INITIATED";  // "Status" of the report at the start
    // Identity.
    static constexpr char S_CID[] = "Cid";
    static constexpr char S_URL[] = "Url";
    static constexpr char S_API_VERSION[] = "ApiVersion";
    static constexpr char S_TRANS_ID[] = "TransId";
    static constexpr char S_HASH[] = "Hash";
    static constexpr char S_FILESIZE[] = "Filesize";
    static constexpr char S_START_TIME[] = "StartTime";
    static constexpr char S_CONTENT_TYPE[] = "ContentType";
    static constexpr char S_ALT_ORIGIN_CUSTOMER_ID[] = "AltOriginCustomerId";
    static constexpr char S_ALT_ORIGIN_RESOURCE_ID[] = "AltOriginResourceId";
    static constexpr char S_APP_NAME[] = "AppName";
    static constexpr char S_APP_NEW[] = "AppNew";
    // State.
    static constexpr char S_STATUS[] = "Status";
    static constexpr char S_PAUSE_REASON[] = "PauseReason";
    static constexpr char S_EXTRA_INFO[] = "ExtraInfo";
    static constexpr char S_SIMPLE_DOWNLOAD_REASON[] = "SimpleDownloadReason";
    static constexpr char S_REQUESTED_EDGE_ONLY[] = "RequestedEdgeOnly";
    static constexpr char S_NUM_HTTP_SOURCES[] = "NumHTTPSources";
    static constexpr char S_NUM_PEER_SOURCES[] = "NumPeerSources";
    static constexpr char S_NAT_TYPE[] = "NatType";
    static constexpr char S_NUM_HASH_FAILURES[] = "NumHashFailures";
    static constexpr char S_DELTAS_ONLY[] = "DeltasOnly";
    // Totals.
    static constexpr char S_HASHED_CONTENT_BYTES[] = "HashedContentBytes";
    static constexpr char S_HASHED_CONTENT_BYTES_V2[] = "HashedContentBytesV2";
    static constexpr char S_HASH_FAILED_CONTENT_BYTES[] = "HashFailedContentBytes";
    static constexpr char S_HASHLESS_BYTES[] = "HashlessBytes";
    static constexpr char S_CONTENT_BYTES[] = "ContentBytes";
    static constexpr char S_CONTENT_BYTES_V2[] = "ContentBytesV2";
    static constexpr char S_TOTAL_BYTES[] = "TotalBytes";
    static constexpr char S_TOTAL_BYTES_V2[] = "TotalBytesV2";
    static constexpr char S_TIME[] = "Time";
    static constexpr char S_TIME_V2[] = "TimeV2";
    static constexpr char S_PEER_CONTENT_BYTES[] = "PeerContentBytes";
    static constexpr char S_PEER_CONTENT_BYTES_V2[] = "PeerContentBytesV2";
    static constexpr char S_PEER_TOTAL_BYTES[] = "PeerTotalBytes";
    static constexpr char S_PEER_TIME[] = "PeerTime";
    // Changes since the last report.
    static constexpr char S_HASHED_CONTENT_BYTES_DELTA[] = "HashedContentBytesDelta";
    static constexpr char S_HASH_FAILED_CONTENT_BYTES_DELTA[] = "HashFailedContentBytesDelta";
    static constexpr char S_ORIGIN_CONTENT_BYTES_DELTA[] = "OriginContentBytesDelta";
    static constexpr char S_PEER_CONTENT_BYTES_DELTA[] = "PeerContentBytesDelta";
    static constexpr char S_FIRST_BYTE_COUNT_DELTA[] = "FirstByteCountDelta";
    static constexpr char S_LAST_BYTE_COUNT_DELTA[] = "LastByteCountDelta";
    static constexpr char S_HASHLESS_BYTES_DELTA[] = "HashlessBytesDelta";
    // Per peer, parallel lists of equal length.
    static constexpr char S_PEER_GUID_LIST[] = "PeerGUIDList";
    static constexpr char S_PEER_CONTENT_BYTE_LIST[] = "PeerContentByteList";
    static constexpr char S_PEER_TIME_LIST[] = "PeerTimeList";
    static constexpr char S_PEER_STATUS_LIST[] = "PeerStatusList";
    static constexpr char S_TIME_STAMP_OFFSET_MSEC[] = "TimeStampOffsetMsec";
};
struct CliCnEulaStatus {
    static constexpr char S_METHOD[] = "CLI_CN_EULASTATUS";
    static constexpr char S_EULA_VERSIONS[] = "EULAVersions";  // written with a blank after ':'
};
struct CliCnEula {
    static constexpr char S_METHOD[] = "CLI_CN_EULA";
    static constexpr char S_VERSION[] = "Version";  // written with a blank after ':'
    static constexpr char S_TIMESTAMP[] = "Timestamp";
};
// The answer to CN_CLI_CHALLENGE: per host the node named, the resolver's view of it.
struct CliCnChallenge {
    static constexpr char S_METHOD[] = "CLI_CN_CHALLENGE";
    static constexpr char S_DNS_HOST_NAME[] = "DNSHostName";
    static constexpr char S_DNS[] = "DNS";
    static constexpr char S_DNS_TIME_MIN_MSEC[] = "DNSTimeMinMsec";
    static constexpr char S_DNS_TIME_MAX_MSEC[] = "DNSTimeMaxMsec";
    static constexpr char S_DNS_RESOLUTIONS[] = "DNSResolutions";
};
struct CliCnSearchV2 {
    static constexpr char S_METHOD[] = "CLI_CN_SEARCH2";
    static constexpr char S_METHOD_V1[] = "CLI_CN_SEARCH";
    static constexpr char S_CUSTOMER_ID[] = "CustomerID";
    static constexpr char S_URL[] = "Url";
    static constexpr char S_AUTH[] = "Auth";
    static constexpr char S_INITIAL[] = "Initial";
    static constexpr char S_NUM_RESULTS[] = "NumResults";
    static constexpr char S_ZURI[] = "Zuri";
    static constexpr char S_TRANS_ID[] = "TransId";
    static constexpr char S_API_VERSION[] = "ApiVersion";
};
// With integrity data, searches, announcements and withdrawals also carry these.
struct IntegrityHeaders {
    static constexpr char S_INTEGRITY_SIG[] = "IntegritySig";
    static constexpr char S_FILE_ID[] = "FileId";
    static constexpr char S_FILE_SIZE[] = "FileSize";
    static constexpr char S_FILE_SUB_ID[] = "FileSubId";
};
struct CliCnAddV2 {
    static constexpr char S_METHOD[] = "CLI_CN_ADD2";
    static constexpr char S_METHOD_V1[] = "CLI_CN_ADD";
    static constexpr char S_CID[] = "Cid";
    static constexpr char S_URL[] = "Url";
    static constexpr char S_AUTH[] = "Auth";
    static constexpr char S_COMPLETED[] = "Completed";
    static constexpr char S_TRANS_ID[] = "TransId";
    static constexpr char S_ADD_REASON[] = "AddReason";
    static constexpr char S_REGION[] = "Region";
};
struct CliCnRemoveV2 {
    static constexpr char S_METHOD[] = "CLI_CN_REMOVE2";
    static constexpr char S_METHOD_V1[] = "CLI_CN_REMOVE";
    static constexpr char S_CID[] = "Cid";
    static constexpr char S_URL[] = "Url";
};
struct CliCnSetAddress {
    static constexpr char S_METHOD[] = "CLI_CN_SETADDRESS";
    static constexpr char S_ADDRESS[] = "Address";  // the Zuri address
};
struct CliCnFirewallStatus {
    static constexpr char S_METHOD[] = "CLI_CN_FIREWALLSTATUS";
    static constexpr char S_PORT4[] = "Port4";
    static constexpr char S_FW4[] = "FW4";
};
struct CliCnCheckModified {
    static constexpr char S_METHOD[] = "CLI_CN_CHECKMODIFIED";
    static constexpr char S_CID[] = "CID";
    static constexpr char S_URL[] = "URL";
};
struct CliCnJsApiInitialize {
    static constexpr char S_METHOD[] = "CLI_CN_JSAPI_INITIALIZE";
    static constexpr char S_CUSTOMER_ID[] = "CustomerID";
};
struct CliCnPeerConnectivity {
    static constexpr char S_METHOD[] = "CLI_CN_PEERCONNECTIVITY";
    static constexpr char S_FROM_NAT_TYPE[] = "FromNATType";
    static constexpr char S_TO_NAT_TYPE[] = "ToNATType";
    static constexpr char S_SUCCESS[] = "Success";
};

// ----- control node to agent -----------------------------------------------------------------

struct AuthStatus {
    static constexpr char S_METHOD[] = "AUTH_STATUS";
    static constexpr char S_IP[] = "IP";  // the agent's address as the node sees it
    static constexpr char S_CN[] = "CN";  // the node's own address
    static constexpr char S_DL_STAT_INTERVAL[] = "DLStatInterval";
    static constexpr char S_THROTTLING_ADD_REMOVE_USEC[] = "ThrottlingAddRemoveUSec";
    static constexpr char S_SHUTDOWN_SSL[] = "ShutdownSSL";
    static constexpr char S_PICKLE[] = "Pickle";  // the signing key, Base64; never logged
};
struct CnCliSettingsOverride {
    static constexpr char S_METHOD[] = "CN_CLI_SETTINGSOVERRIDE";
    static constexpr char S_LOG_FILTER[] = "LogFilter";
    static constexpr char S_LOGFILE_UPLOAD_PERIOD[] = "LogfileUploadPeriod";
};
struct CnCliEulaAck {
    static constexpr char S_METHOD[] = "CN_CLI_EULAACK";
    static constexpr char S_VERSION[] = "Version";
    static constexpr char S_TIMESTAMP[] = "Timestamp";
};
struct CnCliTimeStamp {
    static constexpr char S_METHOD[] = "CN_CLI_TIME_STAMP";
    static constexpr char S_TIME_STAMP_SEC[] = "TimeStampSec";
};
struct CnCliReconnect {
    static constexpr char S_METHOD[] = "CN_CLI_RECONNECT";
};
struct CnCliDownloadClientIni {
    static constexpr char S_METHOD[] = "CN_CLI_DOWNLOADCLIENTINI";
};
struct CnCliLogData {
    static constexpr char S_METHOD[] = "CN_CLI_LOGDATA";
};
struct CnCliUploadLogFiles {
    static constexpr char S_METHOD[] = "CN_CLI_UPLOADLOGFILES";
};
struct CnCliResendLogFiles {
    static constexpr char S_METHOD[] = "CN_CLI_RESENDLOGFILES";
};
struct CnCliJsApiInitializeResponse {
    static constexpr char S_METHOD[] = "CN_CLI_JSAPI_INITIALIZE_RESPONSE";
    static constexpr char S_CUSTOMER_ID[] = "CustomerID";
    static constexpr char S_SUCCESS[] = "Success";
    static constexpr char S_AUTHORIZED_JSAPI_DOMAINS[] = "AuthorizedJSAPIDomains";
    static constexpr char S_EDGE_ONLY[] = "dw_edgeOnly";
    static constexpr char S_VALID_DOMAINS[] = "dw_validDomains";
    static constexpr char S_ENABLE_OPEN_FILE[] = "dw_enableOpenFile";
    static constexpr char S_DISABLE_CHALLENGE[] = "dw_disableChallenge";
};
struct CnCliSearchResultV2 {
    static constexpr char S_METHOD[] = "CN_CLI_SEARCHRESULT2";
    static constexpr char S_METHOD_V1[] = "CN_CLI_SEARCHRESULT";
    static constexpr char S_FILE_ID[] = "FileId";
    static constexpr char S_FILE_SUB_ID[] = "FileSubId";
    static constexpr char S_ADDRESS_LIST[] = "AddressList";
    static constexpr char S_TOKEN_LIST[] = "TokenList";
    static constexpr char S_ZURI[] = "Zuri";
    static constexpr char S_INTEGRITY_CHECK_FAILED[] = "IntegrityCheckFailed";
};
struct CnCliHelpConnect {
    static constexpr char S_METHOD[] = "CN_CLI_HELPCONNECT";
    static constexpr char S_USER[] = "User";
    static constexpr char S_ADDRESS[] = "Address";
    static constexpr char S_CUSTOMER_ID[] = "CustomerId";
    static constexpr char S_HASH[] = "Hash";
    static constexpr char S_FRAGMENT_ID[] = "FragmentId";
    static constexpr char S_NO_DWMD_MODE[] = "NoDwmdMode";
};
struct CnCliMegaHelpConnect {
    static constexpr char S_METHOD[] = "CN_CLI_MEGAHELPCONNECT";
    static constexpr char S_ADDRESS[] = "Address";
    static constexpr char S_TOKEN[] = "Token";
};
struct CnCliReadd {
    static constexpr char S_METHOD[] = "CN_CLI_READD";
};
struct CnCliAdminDownload {
    static constexpr char S_METHOD[] = "CN_CLI_ADMINDOWNLOAD";
};
struct CnCliChallenge {
    static constexpr char S_METHOD[] = "CN_CLI_CHALLENGE";
    static constexpr char S_DNS_HOST_NAME[] = "DNSHostName";  // the hosts to resolve, a list
};
// Run after a random delay; ADMIN_CLI_DOWNLOAD is obsolete and ignored.
struct AdminCli {
    static constexpr char S_PREFIX[] = "ADMIN_CLI_";
    static constexpr char S_DOWNLOAD[] = "ADMIN_CLI_DOWNLOAD";
    static constexpr char S_UPLOAD_LOG_FILES[] = "ADMIN_CLI_UPLOADLOGFILES";
    static constexpr char S_DOWNLOAD_CLIENT_INI[] = "ADMIN_CLI_DOWNLOADCLIENTINI";
    static constexpr char S_PROBABILITY[] = "Probability";  // 0-100
    static constexpr char S_LINEAR_RAMP[] = "LinearRamp";   // seconds
};

// ----- agent and STUN host -------------------------------------------------------------------

struct CliStunFirewallCheck {
    static constexpr char S_METHOD[] = "CLI_STUN_FIREWALLCHECK";  // plain TCP
    static constexpr char S_GUID[] = "GUID";
    static constexpr char S_PORT4[] = "Port4";
};
struct StunCliFirewallPing {
    static constexpr char S_METHOD[] = "STUN_CLI_FIREWALLPING";
    static constexpr char S_GUID[] = "guid";  // must equal the installation GUID
};

// ----- between server roles: defined, used by no client code ---------------------------------

struct ServerRoles {
    static constexpr char S_CN_DN_ADD2[] = "CN_DN_ADD2";
    static constexpr char S_CN_DN_SEARCH3[] = "CN_DN_SEARCH3";
    static constexpr char S_CN_DN_REMOVE2[] = "CN_DN_REMOVE2";
    static constexpr char S_DN_CN_SEARCHRESULT[] = "DN_CN_SEARCHRESULT";
    static constexpr char S_DN_CN_HELPCONNECT[] = "DN_CN_HELPCONNECT";
    static constexpr char S_FP_CN_STAT[] = "FP_CN_STAT";
    static constexpr char S_CN_FP_ACK[] = "CN_FP_ACK";
    static constexpr char S_REQUEST_ID[] = "RequestId";
    static constexpr char S_RESULT_LIST[] = "ResultList";
    static constexpr char S_TO_USER[] = "ToUser";
    static constexpr char S_CUST_CODE[] = "CustCode";
    static constexpr char S_FW4[] = "Fw4";
    static constexpr char S_IP4[] = "Ip4";
    static constexpr char S_APP_VERSION[] = "AppVersion";
};

}  // namespace DWControlPlaneProtocol
