#include "FakeAgentPeer.h"

#include <sstream>

namespace DWTest {

namespace {

// The text of a string member of one flat JSON log line, with the escapes python writes for
// the requests' plain characters.
std::string member(const std::string& line, const std::string& name) {
    const std::string open = "\"" + name + "\": \"";
    size_t at = line.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    std::string value;
    for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        value += line[at];
    }
    return value;
}

}  // namespace

bool FakeAgentPeer::start(const std::string& parent, const std::string& program,
                          const std::string& script, uint16_t port,
                          const std::string& interpreter) {
    const std::string python = interpreter.empty() ? resolveProgram("python3") : interpreter;
    if (python.empty() || !prepare(parent, "fakeagent", false)) return false;
    m_port = port;
    const std::string scriptFile = m_folder + "/script.json";
    writeFile(scriptFile, script);
    m_log = m_folder + "/requests.log";
    writeFile(m_log, "");
    return launch({python, program, "--port", std::to_string(m_port), "--script", scriptFile,
                   "--log", m_log, "--port-file", m_folder + "/port"});
}

std::vector<std::string> FakeAgentPeer::paths() const {
    std::vector<std::string> found;
    std::istringstream lines(readFile(m_log));
    for (std::string line; std::getline(lines, line);) found.push_back(member(line, "path"));
    return found;
}

std::vector<std::string> FakeAgentPeer::headerValues(const std::string& name) const {
    std::vector<std::string> found;
    std::istringstream lines(readFile(m_log));
    for (std::string line; std::getline(lines, line);) found.push_back(member(line, name));
    return found;
}

}  // namespace DWTest
