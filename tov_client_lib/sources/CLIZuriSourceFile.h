// What the Zuri peer sources (Driftwing and Vevedu) ask of their per-file download beyond what
// every peer source needs. The per-file download implements it; tests hand in a fake. Manager
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIPeerSourceFile.h"

class CLIMegaPort;
class FECDecoder;
class FECEncoder;

class CLIZuriSourceFile : public virtual CLIPeerSourceFile {
public:
    // The manager's Zuri port; null without one (no Zuri source is made then).
    virtual CLIMegaPort* getMegaPort() const = 0;
    // Counts one outcome of a Zuri connection opened for a source, by the peer's NAT type.
    virtual void countMegaConnection(const std::string& peerAddress, bool succeeded) = 0;

    // ---- Driftwing ----
    // The 1024-byte block is on disk (verified: and its hash block proved).
    virtual bool isBlockDownloaded(int32_t block, bool verified) = 0;
    // Bytes read from the file; anything else than length is a failure.
    virtual int32_t read(void* buffer, int64_t offset, int32_t length) = 0;
    // False when the file's bad-source finder knows these bytes to differ from the original.
    virtual bool checkOutgoingBytes(int64_t, int64_t, const void*) { return true; }
    // Bytes sent to a peer; may switch peer uploads off when the ratio is exceeded.
    virtual void updatePeerSent(int32_t bytes) = 0;
    // The HAS packets of the verified hash blocks; false when none can be made.
    virtual bool createHASVectors(std::vector<std::string>& out) = 0;

    // ---- Vevedu ----
    // The next coded block (length bytes into buffer); false when there is none.
    virtual bool getBlockFromFecEncoder(uint32_t& blockNumber, uint32_t& chunkNumber, void* buffer,
                                        size_t length) = 0;
    // True when this block decoded the last chunk. seeder: the source's name, charged with the
    // hash blocks its symbols helped to rebuild when they fail.
    virtual bool sendBlockToFecDecoder(uint32_t blockNumber, const void* data, size_t length,
                                       const std::string& seeder) = 0;
    // Null without that coder.
    virtual FECEncoder* getFecEncoder() const = 0;
    virtual const FECDecoder* getFecDecoder() const = 0;
};
