/*
 * Parses a request and remembers which header names arrived in lower case. DWData supplies the
 * values, while a second pass over the raw text collects the names, because DWData no longer tells
 * how they were written. A lookup has to pass the collected names before it reaches DWData.
 */
#include "UIPromptRequest.h"

#include "DWStrUtils.h"

bool UIPromptRequest::parse(const std::string& text) {
    clear();
    const size_t head = DWData::deserialize(text, m_data, false);
    if (head == 0) {
        m_data.clear();
        return false;
    }
    // The start line, then "name:value" lines up to the empty one.
    size_t start = text.find("\r\n");
    // Stops at head, the length the reader reported, so text after the headers cannot add a name.
    while (start != std::string::npos && start + 2 < head) {
        start += 2;
        const size_t end = text.find("\r\n", start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        const size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // "resumeurl:x" is kept; "resumeUrl:x" differs from its lower-case form and is skipped, so
        // header() gives empty for it.
        if (colon != std::string::npos && name.find('\\') == std::string::npos &&
            name == DWToLower(name))
            m_lowerCaseNames.insert(name);
        start = end;
    }
    return true;
}

std::string UIPromptRequest::header(const std::string& name) const {
    const std::string wanted = DWToLower(name);
    return m_lowerCaseNames.count(wanted) ? m_data.getHeader(wanted) : std::string();
}

void UIPromptRequest::clear() {
    m_data.clear();
    m_lowerCaseNames.clear();
}
