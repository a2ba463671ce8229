// Digest throughput of DWHasher over 1 GiB per iteration (fed in 1 MiB pieces, as a download's
// whole-content check feeds it), beside the TLS library's EVP interface on the same input.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "DWHasher.h"

namespace {

const size_t S_PIECE = 1 << 20;
const size_t S_PIECES = 1024;  // 1 GiB per iteration

const std::vector<char>& piece() {
    static const std::vector<char> data = [] {
        std::vector<char> d(S_PIECE);
        uint32_t x = 1;
        for (char& c : d) {
            x = x * 1664525 + 1013904223;
            c = static_cast<char>(x >> 24);
        }
        return d;
    }();
    return data;
}

void hashWithHasher(benchmark::State& state, const DWHashAlgorithm* algorithm) {
    const std::vector<char>& data = piece();
    std::unique_ptr<DWHasher> hasher(DWHasher::createInstance(algorithm));
    for (auto _ : state) {
        for (size_t i = 0; i < S_PIECES; ++i) hasher->add(data.data(), data.size());
        benchmark::DoNotOptimize(hasher->computeAddedHash());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * S_PIECE * S_PIECES));
}

void hashWithEvp(benchmark::State& state, const EVP_MD* md) {
    const std::vector<char>& data = piece();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (size_t i = 0; i < S_PIECES; ++i) EVP_DigestUpdate(ctx, data.data(), data.size());
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, out, &length);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * S_PIECE * S_PIECES));
}

void BM_DWHasherSha1(benchmark::State& state) {
    hashWithHasher(state, &DWSha1HashAlgorithm::instance());
}
void BM_DWHasherMd5(benchmark::State& state) {
    hashWithHasher(state, &DWMd5HashAlgorithm::instance());
}
void BM_DWHasherMd4(benchmark::State& state) {
    hashWithHasher(state, &DWMd4HashAlgorithm::instance());
}
void BM_EvpSha1(benchmark::State& state) {
    hashWithEvp(state, EVP_sha1());
}
void BM_EvpMd5(benchmark::State& state) {
    hashWithEvp(state, EVP_md5());
}

}  // namespace

BENCHMARK(BM_DWHasherSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EvpSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DWHasherMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EvpMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DWHasherMd4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
