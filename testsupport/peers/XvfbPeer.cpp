#include "XvfbPeer.h"
#include "TestSupport.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace DWTest {

bool XvfbPeer::start(const std::string& parent) {
    m_display.clear();
    const std::string program = resolveProgram("Xvfb");
    if (program.empty()) return false;
    // Servers started at the same moment may race for one display number, and the loser ends
    // at once: a server that ends before it reports its display is started again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!prepare(parent, "xvfb", false)) return false;
        // The display number arrives on standard output, which the output file holds.
        if (!m_process.start({program, "-displayfd", "1", "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-ac", "-noreset"},
                             m_folder + "/output.txt"))
            return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(60000));
        while (std::chrono::steady_clock::now() < deadline && m_process.wait(0) == -1) {
            const std::string text = output();
            size_t start = 0;
            while (start < text.size()) {
                const size_t end = text.find('\n', start);
                if (end == std::string::npos) break;
                const std::string line = text.substr(start, end - start);
                if (!line.empty() && line.size() < 6 &&
                    line.find_first_not_of("0123456789") == std::string::npos) {
                    m_display = ":" + line;
                    return true;
                }
                start = end + 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool ended = m_process.wait(0) != -1;
        stop();
        if (!ended) return false;  // hung: another try would hang as well
    }
    return false;
}

}  // namespace DWTest
