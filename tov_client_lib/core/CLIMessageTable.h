// The one form of the message tables (the download manager's command queue, its inbound peer
// handshake, the control-plane thread's streams): rows in test order, each with a method text,
// the rule that compares it with a message's start line and the row's handler; the first row
// whose rule holds takes the message, so a longer method that ends like a shorter one stands
// above it.
#pragma once

#include <cstddef>
#include <string>

// How a row's method is compared with a start line; all but Equals and EndsExact ignore case.
// StartsAfterDwpI: the line starts with the control plane's protocol text and the method.
enum class CLIMessageMatch { ContainsI, Equals, EqualsI, EndsI, EndsExact, StartsAfterDwpI };

bool CLIMessageMatches(CLIMessageMatch match, const std::string& line, const char* method);

// The first row of the table whose method matches the line; null when none does. A row is any
// struct with `method` and `match` members.
template <typename Row, size_t N>
const Row* CLIFirstMatch(const Row (&rows)[N], const std::string& line) {
    for (const Row& row : rows)
        if (CLIMessageMatches(row.match, line, row.method)) return &row;
    return nullptr;
}
