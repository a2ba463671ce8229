// The per-file download's side of the HTTP origin source: the engine keeps its sources as
// CLIDownloadManager::Source, the origin source (CLIHttpSource) talks to its file through
// CLIHttpSourceFile. CLIHttpOriginSource is the engine's HTTP source around one CLIHttpSource;
// it answers that source's calls from its File, as itself, so that the File's block accounting,
// scheduler source states and transfer records see the engine source they belong to.
//
// Download manager thread only.
#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CLIDownloadManager_File.h"
#include "CLIDownloadManager_Sources.h"
#include "CLIHttpSource.h"

class CLIObjectFactory;

class CLIHttpOriginSource : public CLIDownloadManager::HTTPSource {
public:
    using HttpUpdateResult = CLIDownloadManager::HttpUpdateResult;

    // The origin source of the record's "originurl", connected through the manager of the
    // file, its pool and proxy, the factory's cookie jar and clock. Null without a file, its
    // manager or a record.
    static std::unique_ptr<CLIHttpOriginSource> create(
        CLIDownloadManager::File* file, const boost::shared_ptr<CLIFileAttributes>& record,
        bool integritySource, CLIObjectFactory& factory);

    CLIHttpOriginSource(CLIDownloadManager::File* file,
                        const boost::shared_ptr<CLIFileAttributes>& record, bool integritySource,
                        CLIHttpSourceServices services, CLIGlobalData* globalData,
                        CLIConfig* configuration, DWClock clock);
    ~CLIHttpOriginSource() override;

    bool update(bool readable, bool writable) override;
    std::string getName() const override;
    int32_t getInitialSpeed() const override;
    bool isUploading() const override { return false; }
    bool isDownloading() const override { return true; }
    bool isPeer() const override { return false; }
    void stopDownloading() override {}
    bool isIntegritySource() const override { return _integritySource; }
    const HttpUpdateResult& getUpdateResult() const override { return *_result; }
    void forceClose() override;

    CLIHttpSource& getOrigin() const { return *_origin; }

private:
    class FileSide;
    // What the File does with an update's outcome; true keeps the source
    // (CLIDownloadManager_FileHttpSeam_StandIns.cpp).
    bool _fileKeeps(const HttpUpdateResult& result);

    bool _integritySource;
    const HttpUpdateResult* _result = &HttpUpdateResult::OK;
    std::unique_ptr<CLIConnectionServices> _connections;
    std::unique_ptr<FileSide> _fileSide;
    std::unique_ptr<CLIHttpSource> _origin;
};
