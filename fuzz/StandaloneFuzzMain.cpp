// Runs a fuzz target without libFuzzer (g++ builds): over the files named on the command line, or
// over a fixed series of pseudo-random inputs, so the test build compiles every target and gives
// it a short smoke run under the sanitizers. Real fuzzing is `./dev fuzz`.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        return 0;
    }
    // Printable-heavy inputs reach deeper into text parsers than uniform bytes do.
    static const char alphabet[] =
        "{}[]\":,0123456789.-+eE \r\n\t\\/abcdefgnrtu:%=;*?#&HTP1\x00\xff";
    std::mt19937 rng(12345);
    std::vector<uint8_t> input;
    for (int run = 0; run < 3000; ++run) {
        input.resize(rng() % 512);
        for (auto& b : input) {
            b = (rng() % 4 == 0) ? static_cast<uint8_t>(rng())
                                 : static_cast<uint8_t>(alphabet[rng() % (sizeof(alphabet) - 1)]);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("3000 inputs run\n");
    return 0;
}
