// Speed of the JSON codec on a state-file-like document of about 10 MB: file records keyed by
// "cid:url" with string, number (microsecond times, byte counters), boolean and array members,
// in the indented form the journal writes.
//
//   DWJsonBench                               run the benchmarks (MB/s as bytes_per_second)
//                                             BM_Parse includes freeing the tree, as python's
//                                             json.loads timing does
//   DWJsonBench --write-document=PATH         write the document for the python comparison
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "DWJson.h"

namespace {

DWJsonObject* makeRecord(std::mt19937_64& random, int index) {
    DWJsonObject* record = new DWJsonObject();
    const std::string url = "http://downloads.example.com/product/" + std::to_string(index) +
                            "/installer-" + std::to_string(random() % 100000) + ".bin";
    record->replace("cid", new DWJsonNumber(static_cast<double>(1000 + index % 50)));
    record->replace("url", new DWJsonString(url));
    record->replace("status", new DWJsonString(index % 3 ? "COMPLETE" : "DOWNLOADING"));
    record->replace("path", new DWJsonString("/home/user/Downloads/installer-" +
                                             std::to_string(index) + ".bin"));
    record->replace("startTime", new DWJsonNumber(1700000000000000.0 +
                                                  static_cast<double>(random() % 1000000000)));
    record->replace("targetSpeed", new DWJsonNumber(static_cast<double>(random() % 10000000)));
    record->replace("peerRatio", new DWJsonNumber(static_cast<double>(random() % 1000) / 997.0));
    record->replace("size", new DWJsonNumber(static_cast<double>(random() % (int64_t{1} << 40))));
    record->replace("verifiedBitmask", new DWJsonString(std::string(64 + random() % 128, 'f')));
    record->replace(
        "hash",
        new DWJsonString("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
    record->replace("contentDisposition",
                    new DWJsonString("attachment; filename=\"installer.bin\""));
    for (const char* flag :
         {"sequential", "useDotPart", "resuming", "streamed", "originOnly", "validPath"})
        record->replace(flag, new DWJsonBool(random() % 2 == 0));
    for (const char* counter : {"verifiedBytes", "failedBytes", "hashlessBytes", "prevPeerRecv",
                                "prevTotalRecv", "httpOnlyBytes", "lastMTime", "transId"})
        record->replace(counter,
                        new DWJsonNumber(static_cast<double>(random() % (int64_t{1} << 45))));
    DWJsonArray* history = new DWJsonArray();
    for (int i = 0; i < 4; ++i) {
        DWJsonObject* entry = new DWJsonObject();
        entry->replace("time", new DWJsonNumber(1700000000000000.0 + i));
        entry->replace("app", new DWJsonString("viewer\twith \"quotes\" and \xC3\xA9"));
        history->push_back(entry);
    }
    record->replace("openHistory", history);
    DWJsonArray* ids = new DWJsonArray();
    for (int i = 0; i < 6; ++i)
        ids->push_back(new DWJsonNumber(static_cast<double>(random() % 100000)));
    record->replace("urlSetIds", ids);
    return record;
}

const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 random(42);
        DWJsonObject state;
        DWJsonObject* files = new DWJsonObject();
        state.replace("files", files);
        DWJsonObject* global = new DWJsonObject();
        global->replace("guid", new DWJsonString("0f8fad5b-d9cb-469f-a165-70867728950e"));
        global->replace("lastStart", new DWJsonNumber(1700000000123456.0));
        state.replace("globalData", global);
        std::string out;
        for (int i = 0; out.size() < 10 * 1000 * 1000; ++i) {
            for (int j = 0; j < 500; ++j, ++i) {
                DWJsonObject* record = makeRecord(random, i);
                const std::string key = std::to_string(1000 + i % 50) + ":" +
                                        static_cast<DWJsonString*>(record->get("url"))->getValue();
                files->replace(key, record);
            }
            out = state.serialize(0);
        }
        return out;
    }();
    return text;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        std::unique_ptr<DWJsonData> value(DWJsonData::parse(text));
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The same without freeing the tree (the allocator's share of BM_Parse).
void BM_ParseWithoutFree(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        std::unique_ptr<DWJsonData> value(DWJsonData::parse(text));
        benchmark::DoNotOptimize(value.get());
        state.PauseTiming();
        value.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWithoutFree)->Unit(benchmark::kMillisecond);

void serialize(benchmark::State& state, int indent) {
    std::unique_ptr<DWJsonData> value(DWJsonData::parse(document()));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = value->serialize(indent);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SerializeCompact(benchmark::State& state) {
    serialize(state, -1);
}
BENCHMARK(BM_SerializeCompact)->Unit(benchmark::kMillisecond);

void BM_SerializeIndented(benchmark::State& state) {
    serialize(state, 0);
}
BENCHMARK(BM_SerializeIndented)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
    std::unique_ptr<DWJsonData> value(DWJsonData::parse(document()));
    for (auto _ : state) {
        std::unique_ptr<DWJsonData> copy(value->clone());
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* flag = "--write-document=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            FILE* file = std::fopen(argv[i] + std::strlen(flag), "wb");
            if (file == nullptr) return 1;
            const std::string& text = document();
            const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
            return std::fclose(file) == 0 && ok ? 0 : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
