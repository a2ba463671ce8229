/* The C interface through which a program drives the local agent: downloads, pauses and deletes,
 * the attributes of the agent and of its files, numeric file attributes and the licence
 * agreement. Every call but zv_acceptEULA, zv_install and the three getters is carried out over
 * HTTP/1.0 on 127.0.0.1:9421, on one kept-alive socket per handle.
 *
 * Calls return 0 on success and -1 on failure; zv_getLastError then tells why (a per-thread
 * value, see zv_errorToString). A handle is used by one thread at a time; different handles may
 * be used on different threads. Texts are UTF-8. Texts in a record filled by the interface
 * belong to it and are freed by the matching clean call, so a record must be zeroed before its
 * first use. No call throws, logs or keeps global state beside the last error. */
#ifndef ZV_H
#define ZV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque: the caller's name (sent as the User-Agent) and the connection to the agent. */
typedef struct zv_handle zv_handle;

/* zv_fileOptions.flags */
#define ZV_OPTION_TARGET_SPEED 0x1u
#define ZV_OPTION_BACKGROUND_DOWNLOAD 0x2u
#define ZV_OPTION_WAIT 0x4u
#define ZV_OPTION_DELAY_HTTP 0x8u
#define ZV_OPTION_ORIGIN_ONLY 0x10u
#define ZV_OPTION_CHECK_CONTENT_MD5 0x40u
#define ZV_OPTION_SEQUENTIAL 0x80u
#define ZV_OPTION_RESET_DOWNLOAD 0x200u
#define ZV_OPTION_UPLOAD_DISABLED 0x400u
#define ZV_OPTION_USE_CUSTOMER_ORIGIN 0x800u
#define ZV_OPTION_USE_CONTENT_DISPOSITION 0x1000u
#define ZV_OPTION_PEER_BOOST 0x2000u

/* Owned by the caller, zeroed before use; text members may be null. */
typedef struct zv_fileOptions {
    int32_t reserved1;
    uint32_t flags;
    int32_t targetSpeed;
    const char* path;
    int32_t reserved2;
    const char* cookieString;
    const char* queryAuth;
    const char* basicAuthUser;
    const char* basicAuthPassword;
    int32_t delayHttp;
    int32_t reserved3;
    int32_t keepPhysicalFileOnDelete; /* read by zv_deleteFile only */
    const char* originUrl;
    const char* resumeUrl;
    const char* resumeFileName;
    int32_t urlSetId;
    int32_t autoPause;
    int32_t maxDownloadRate;
    int32_t maxUploadRate;
    int32_t uploadRatio;
    const char* contentHashType;
    const char* expectedContentHash;
} zv_fileOptions;

typedef struct zv_clientAttributes {
    int32_t reserved1;
    int32_t reserved2;
    int32_t isOnline;
    int64_t shareRate;
    int64_t downloadRate;
    int32_t version;
    int32_t acceptedEula;
    char* executableVersion;
    char* configurationVersion;
    char* guid; /* null when the installation has none */
    int64_t uploadsPausedUntil;
    char* runningExecutable;
    char* runningClientBinId;
} zv_clientAttributes;

/* zv_fileAttributes.status */
#define ZV_STATUS_SEARCHING 1
#define ZV_STATUS_WAITING 2
#define ZV_STATUS_DOWNLOADING 3
#define ZV_STATUS_PAUSED 4
#define ZV_STATUS_COMPLETE 5
#define ZV_STATUS_INSUFFICIENT_DISK_SPACE 6
#define ZV_STATUS_DISCONNECTED 7
#define ZV_STATUS_NOT_FOUND 8
#define ZV_STATUS_MOVING 9
#define ZV_STATUS_FORBIDDEN 10

typedef struct zv_fileAttributes {
    int32_t reserved1;
    int32_t reserved2;
    int32_t cid;
    char* url;
    int32_t status; /* 0 for a state the table does not know */
    char* path;
    int64_t size;
    int64_t uniqueRecv;
    int64_t progress;
    int64_t downloadRate;
    char* errorString;
    int64_t error;
    int64_t subError;
    char* verifiedContentMd5;
    char* verifiedContentHash;
    int64_t totalRecv;
    int32_t resetDownload;
    int64_t peerRecv;
    int32_t unpausable;
    char* localUrl;
    int32_t maxUploadRate;
    int32_t maxDownloadRate;
    int32_t peerRatio;
    int32_t dontShare;
    int32_t useCustomerOrigin;
} zv_fileAttributes;

/* zv_setFileAttributeInt attributes */
#define ZV_ATTRIBUTE_UPLOAD_RATIO 0
#define ZV_ATTRIBUTE_UPLOAD_DISABLED 1
#define ZV_ATTRIBUTE_MAX_UPLOAD_RATE 2
#define ZV_ATTRIBUTE_MAX_DOWNLOAD_RATE 3

/* Optional progress of zv_install: progress receives (percent, 0); failedItem, when given,
 * receives the URL of a download that failed and must be able to hold it. */
typedef struct zv_installStatus {
    void (*progress)(int32_t percent, int32_t reserved);
    char* failedItem;
} zv_installStatus;

/* Opens a handle once the agent answers on 127.0.0.1:9421 (else last error 2). */
int32_t zv_initialize(const char* applicationName, zv_handle** handle);
/* reserved must be 0. */
int32_t zv_uninitialize(zv_handle* handle, int32_t reserved);
/* options may be null. */
int32_t zv_downloadFile(zv_handle* handle, int32_t cid, const char* url,
                        const zv_fileOptions* options);
/* reserved must be null. */
int32_t zv_pauseFile(zv_handle* handle, int32_t cid, const char* url, const void* reserved);
/* options may be null; only keepPhysicalFileOnDelete is read. "File is in use." answers are
 * retried a second apart, five requests in all. */
int32_t zv_deleteFile(zv_handle* handle, int32_t cid, const char* url,
                      const zv_fileOptions* options);
/* Frees the record's texts first; reserved must be 0. */
int32_t zv_getAttributes(zv_handle* handle, int32_t cid, zv_clientAttributes* attributes,
                         int32_t reserved);
int32_t zv_cleanAttributes(zv_handle* handle, zv_clientAttributes* attributes, int32_t reserved);
/* Cleans the record first; reserved must be null. */
int32_t zv_getFileAttributes(zv_handle* handle, int32_t cid, const char* url,
                             zv_fileAttributes* attributes, const void* reserved);
/* Frees every text and zeroes the whole record. */
int32_t zv_cleanFileAttributes(zv_handle* handle, zv_fileAttributes* attributes, int32_t reserved);
int32_t zv_setFileAttributeInt(zv_handle* handle, int32_t cid, const char* url, int32_t attribute,
                               int32_t value, int32_t reserved);
/* Records the acceptance in the install folder's accepteula.txt; nothing is sent. */
int32_t zv_acceptEULA(int32_t cid, const char* eulaVersion, int32_t reserved);
/* Downloads and runs the installer. status may be null. */
int32_t zv_install(const char* applicationName, int32_t cid, const char* eulaVersion,
                   zv_installStatus* status);

int32_t zv_getLastError(void);
/* Constant texts; "Unknown Error" and "Unknown State" outside their tables. */
const char* zv_errorToString(int32_t code);
const char* zv_fileStatusToString(int32_t status);

#ifdef __cplusplus
}
#endif

#endif
