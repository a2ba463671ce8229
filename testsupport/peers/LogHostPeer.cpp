#include "LogHostPeer.h"

#include <sstream>

namespace DWTest {

bool LogHostPeer::start(const std::string& parent, const std::string& program, uint16_t port,
                        const std::vector<std::string>& options) {
    const std::string python = resolveProgram("python3");
    if (python.empty() || !prepare(parent, "loghost", false)) return false;
    if (port != 0) m_port = port;
    m_record = m_folder + "/requests.jsonl";
    writeFile(m_record, "");
    std::vector<std::string> argv = {
        python,     program, "--port", std::to_string(m_port), "--port-file", m_folder + "/port",
        "--record", m_record};
    argv.insert(argv.end(), options.begin(), options.end());
    return launch(argv);
}

std::vector<LogHostPeer::Request> LogHostPeer::requests() const {
    // One request per four lines: method, path, host and encoding as JSON strings, then the
    // body's length and the body as hexadecimal.
    const std::string script =
        "import json,sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    r = json.loads(line)\n"
        "    h = {k.lower(): v for k, v in r['headers'].items()}\n"
        "    print(r['method']); print(r['path']); print(h.get('host', ''))\n"
        "    print(h.get('content-encoding', ''))\n"
        "    print(r['body'].encode('latin-1').hex())\n";
    std::istringstream lines(runAndCapture({"python3", "-c", script, m_record}));
    std::vector<Request> found;
    for (Request r; std::getline(lines, r.method) && std::getline(lines, r.path) &&
                    std::getline(lines, r.host) && std::getline(lines, r.contentEncoding);) {
        std::string hex;
        std::getline(lines, hex);
        r.body.clear();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        found.push_back(r);
    }
    return found;
}

}  // namespace DWTest
