// A tiny check-and-report kit for the test programs that run without GoogleTest (the Windows
// test host under Wine and its Linux reference).
//
// EXPECT_* reports each failure with its file, line, the expressions and both values, and with
// the case being checked (set through CheckScope); the program's exit code is the number of
// failures, capped at 100, so CTest sees any failure as a failed test.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace hushmark_test {

struct CheckState {
    int failures = 0;
    std::string scope;
};

inline CheckState& checkState() {
    static CheckState state;
    return state;
}

// Names the case under check for the reports made while it lives.
class CheckScope {
public:
    explicit CheckScope(std::string name) : previous(checkState().scope) { checkState().scope = std::move(name); }
    ~CheckScope() { checkState().scope = previous; }
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;

private:
    std::string previous;
};

inline void reportFailure(const char* file, int line, const std::string& message) {
    ++checkState().failures;
    std::printf("%s:%d: FAILED%s%s: %s\n", file, line, checkState().scope.empty() ? "" : " in ",
                checkState().scope.c_str(), message.c_str());
    std::fflush(stdout);
}

template <typename A, typename B>
bool expectEqual(const A& actual, const B& expected, const char* actualText, const char* expectedText,
                 const char* file, int line) {
    if (actual == expected) return true;
    std::ostringstream message;
    message << actualText << " is " << actual << ", expected " << expectedText << " = " << expected;
    reportFailure(file, line, message.str());
    return false;
}

inline bool expectTrue(bool condition, const char* text, const std::string& detail, const char* file, int line) {
    if (condition) return true;
    reportFailure(file, line, std::string(text) + (detail.empty() ? "" : " (" + detail + ")"));
    return false;
}

inline int exitCode() {
    const int failures = checkState().failures;
    if (failures == 0) std::printf("all checks passed\n");
    else std::printf("%d check(s) failed\n", failures);
    return failures > 100 ? 100 : failures;
}

}  // namespace hushmark_test

#define EXPECT_EQ(actual, expected) \
    ::hushmark_test::expectEqual((actual), (expected), #actual, #expected, __FILE__, __LINE__)
#define EXPECT_TRUE(condition, detail) \
    ::hushmark_test::expectTrue(static_cast<bool>(condition), #condition, (detail), __FILE__, __LINE__)
