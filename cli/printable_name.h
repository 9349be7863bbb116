// A file name as a line of text on the terminal gives it: control characters (a newline, a tab,
// an escape sequence's ESC) shown as escapes, so that a name cannot break a log's lines or work
// the terminal. For messages only: paths for files and the JSON (which escapes them itself) keep
// the name's bytes.
#pragma once

#include <cstdio>
#include <string>

namespace hushmark::cli {

inline std::string printableName(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') shown += "\\n";
        else if (c == '\t') shown += "\\t";
        else if (c == '\r') shown += "\\r";
        else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace hushmark::cli
