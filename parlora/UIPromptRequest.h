// The request of "s", "c" and "d": a serialized DWData message. Only its headers matter, and a
// header is found only under the name the agent writes, in lower case: the message reader
// lower-cases every name, so the names as they arrived are kept beside it.
#pragma once

#include <set>
#include <string>

#include "DWData.h"

class UIPromptRequest {
public:
    // False (and no headers) when the text is no message.
    bool parse(const std::string& text);
    // The header by its name lower-cased, when it arrived in lower case; empty otherwise.
    std::string header(const std::string& name) const;
    void clear();

private:
    DWData m_data;
    std::set<std::string> m_lowerCaseNames;
};
