// What the download engine asks of the forward-error-correction coder: a coded-block source for
// uploads and a chunk rebuilder for downloads, both over a data source of the file. Nothing
// creates them yet; the engine only names them.
#pragma once

#include <cstdint>
#include <string>

class FECDataSource {
public:
    virtual ~FECDataSource();
    virtual bool isOpen() const = 0;
    virtual bool write(int64_t offset, const void* data, int64_t length) = 0;
    virtual bool read(int64_t offset, void* data, int64_t length) = 0;
};

// Built with (file size, chunk size, block size, FEC ratio, data source).
class FECEncoder {
public:
    virtual ~FECEncoder();
    // The next coded block of the current chunk, coding the next chunk when it is used up;
    // false once no chunk is left.
    virtual bool getBlock(int64_t& chunk, int64_t& block, std::string& buffer) = 0;
};

// Built with (file size, chunk size, block size, FEC ratio, data source); rebuilds the chunks
// in order and writes each decoded one through the data source.
class FECDecoder {
public:
    virtual ~FECDecoder();
    // True when the block completed the current chunk (written; the decoder moved on).
    virtual bool addBlock(int64_t block, const std::string& bytes) = 0;
    virtual int64_t getChunkSize() const = 0;
    virtual int64_t getChunksDecoded() const = 0;
    virtual int64_t getNumChunks() const = 0;
};
