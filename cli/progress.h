// Progress bar on standard error (only when it is a terminal) and the lines printed between its
// redraws. Safe to use from every job thread at once.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace hushmark::cli {

class ProgressDisplay {
public:
    // The bar is drawn only when `enabled` and standard error is a terminal.
    ProgressDisplay(bool enabled, std::size_t files);
    ~ProgressDisplay();

    // Fraction (0..1) of the file in `slot`.
    void update(std::size_t slot, double fraction);
    void finished(std::size_t slot);
    // Prints a whole line to `stream`, keeping the bar below it.
    void print(std::FILE* stream, const std::string& line);

private:
    void draw(bool force);  // with the lock held
    void erase();           // with the lock held

    std::mutex mutex_;
    bool active_;
    std::vector<double> fractions_;
    std::size_t done_ = 0;
    bool shown_ = false;
    int lastPermille_ = -1;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace hushmark::cli
