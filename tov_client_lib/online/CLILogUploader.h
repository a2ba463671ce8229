// The upload of log files and crash dumps to the maker's log hosts, in two steps:
//
//   GET  <scheme>://<host part>/cl/<guid>          answer header "CL-List: a,b:81,..."
//   PUT  <url path>/<guid>.log  (or /<dump name>)  to each CL list entry in turn, until one
//        Host: <entry host>                        takes a file; the connection is kept from
//        X-Skyloom-ClientVersion: <version>        one file to the next while the host allows
//        [Content-Encoding: deflate]               (zlib format, a ".zzz" copy beside the file)
//
// One folder pass sends at most MaxTotalLogUploadSize bytes, newest files first in the choice,
// oldest first on the wire; a file contributes at most its last S_MAX_TAIL bytes. Every value
// is read from the client.ini text given (parsed anew), so the file on disk applies at once.
// Runs on the log-upload manager's thread alone; logs on "CLI_LOG_UPLOAD_MANAGER".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DWHttpBroker.h"

class CLIConfig;
class CLIProxyManager;

class CLILogUploader {
public:
    struct LogFile {
        int64_t modificationTime = 0;  // seconds since 1970
        std::string path;
        int64_t size = 0;
        // By time, then path, then size: oldest first.
        bool operator<(const LogFile& other) const;
    };

    static constexpr int64_t S_MAX_TAIL = 5241856;  // 5 MiB less 1024

    // The proxy manager may be null (no proxy); guid is the installation's.
    CLILogUploader(CLIProxyManager* proxyManager, const std::string& guid);

    // The hosts that take uploads; true when the list is not empty.
    bool acquireClList(const std::string& iniText, std::vector<std::string>& clList);
    // Appends the pieces of a "CL-List" value, split at every comma (not trimmed; empty pieces
    // stay; an empty value adds none).
    static void splitClList(const std::string& value, std::vector<std::string>& clList);
    // Sends what one pass of a folder may (files ordered oldest first); uploaded receives the
    // number of files that went (a file that cannot be opened or that the budget skips counts).
    void uploadLogFiles(const std::vector<LogFile>& files, const std::string& iniText, bool dumps,
                        const std::vector<std::string>& clList, int& uploaded);
    // One whole pass: the CL list, then the log folder, then the dump folder (its ".dmp" files
    // first renamed "<compact time stamp>_<n>.dmp.upload"). Reads client.ini of the working
    // directory; logsFolder is the log folder ("Logs"), its "dump" folder the dumps'.
    void processLogFiles(const std::string& logsFolder = "Logs");
    // Uploads the folder's ".upload" files, marks them ".sent" when any went, deletes stale ones.
    void processFolder(const std::string& folder, const std::string& iniText, bool dumps,
                       const std::vector<std::string>& clList);
    // The folder's files whose names end with the ending, oldest first; empty files (every file
    // when DeleteLogFiles is set) are deleted instead.
    static void acquireLogFiles(std::vector<LogFile>& files, const std::string& folder,
                                const std::string& iniText, const std::string& ending);
    static void changeFileExtensions(const std::vector<LogFile>& files, const std::string& from,
                                     const std::string& to, bool deleteOnFailure);
    static void renameUploadedLogFiles(const std::vector<LogFile>& files);
    // Keeps the newest files within MaxLogFiles, MaxTotalLogFileSize and MaxLogFileAgeSec.
    static void deleteStaleLogFiles(const std::string& iniText, const std::string& folder);
    // deleteStaleLogFiles of the folder with client.ini of the working directory.
    static void pruneLogFiles(const std::string& folder);
    // ".sent" back to ".upload", for a resend.
    static void restoreSentFiles(const std::string& folder);

    // Deflates the file from its position to its end into target; the compressed size, 0 on
    // failure.
    static int64_t compressFile(FILE* file, const std::string& target);
    static void printLogFiles(const std::vector<LogFile>& files, size_t first);

private:
    // What one pass sends with, the same for every file.
    struct Upload {
        bool tls = false;
        std::string path;  // of LogfileUploadURL, ending in "/"
        std::string userAgent;
        std::string version;
        std::string proxy;
        bool deflate = false;
        bool dumps = false;
        int64_t maxConnections = 0;
        int64_t maxFailures = 0;  // consecutive, before a host is given up
    };
    // The pass's settings, from client.ini and the upload URL; false (logged) for a URL that
    // cannot be split.
    bool _prepareUpload(CLIConfig& config, const std::string& iniText, const std::string& url,
                        bool dumps, Upload& upload);
    // Walks the files from first to one CL list entry; the files that went (or counted as gone).
    int _uploadToHost(const std::string& entry, const std::vector<LogFile>& files, size_t first,
                      const Upload& upload, int64_t& budget);
    // budget < 0: none. createdNew tells whether the attempt opened a connection.
    bool uploadLogFile(const LogFile& file, const Upload& upload, const std::string& base,
                       const std::string& host, int64_t budget, bool allowNew, bool& createdNew);
    bool _send(FILE* body, int64_t length, bool compressed, const LogFile& file,
               const Upload& upload, const std::string& base, const std::string& host,
               bool allowNew, bool& createdNew);
    std::string _proxy();
    void _noteNoUrl();

    CLIProxyManager* m_proxyManager;
    DWHttpBroker m_broker;
    std::string m_guid;
    // The lines an install without log hosts would repeat each pass: logged once a run.
    bool m_noUrlNoted = false;
    bool m_gaveUpNoted = false;
};
