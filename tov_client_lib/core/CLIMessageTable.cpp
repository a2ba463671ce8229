#include "CLIMessageTable.h"

#include "DWControlPlaneProtocol.h"
#include "DWStrUtils.h"

bool CLIMessageMatches(CLIMessageMatch match, const std::string& line, const char* method) {
    switch (match) {
        case CLIMessageMatch::ContainsI:
            return DWContainsI(line, method);
        case CLIMessageMatch::Equals:
            return line == method;
        case CLIMessageMatch::EqualsI:
            return DWEqualsI(line, method);
        case CLIMessageMatch::EndsI:
            return DWEndsWithI(line, method, std::char_traits<char>::length(method));
        case CLIMessageMatch::EndsExact:
            return DWEndsWith(line, method);
        case CLIMessageMatch::StartsAfterDwpI:
            return DWStartsWithI(line, std::string(DWControlPlaneProtocol::S_DWP) + method);
    }
    return false;
}
