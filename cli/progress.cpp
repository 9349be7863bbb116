#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>

namespace hushmark::cli {

ProgressDisplay::ProgressDisplay(bool enabled, std::size_t files)
    : active_(enabled && ::isatty(STDERR_FILENO) == 1), fractions_(files, 0.0) {}

ProgressDisplay::~ProgressDisplay() {
    std::lock_guard lock(mutex_);
    erase();
}

void ProgressDisplay::update(std::size_t slot, double fraction) {
    if (!active_ || slot >= fractions_.size()) return;
    std::lock_guard lock(mutex_);
    fractions_[slot] = std::clamp(fraction, 0.0, 1.0);
    draw(false);
}

void ProgressDisplay::finished(std::size_t slot) {
    if (slot >= fractions_.size()) return;
    std::lock_guard lock(mutex_);
    fractions_[slot] = 1.0;
    ++done_;
    if (active_) draw(true);
}

void ProgressDisplay::print(std::FILE* stream, const std::string& line) {
    std::lock_guard lock(mutex_);
    erase();
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (active_ && done_ < fractions_.size()) draw(true);
}

void ProgressDisplay::draw(bool force) {
    double sum = 0.0;
    for (const double f : fractions_) sum += f;
    const double overall = fractions_.empty() ? 1.0 : sum / static_cast<double>(fractions_.size());
    const int permille = static_cast<int>(overall * 1000.0);
    const auto now = std::chrono::steady_clock::now();
    if (!force && (permille == lastPermille_ || now - lastDraw_ < std::chrono::milliseconds(100))) return;
    lastPermille_ = permille;
    lastDraw_ = now;
    constexpr int kWidth = 30;
    const int filled = std::min(kWidth, permille * kWidth / 1000);
    std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] ";
    char tail[64];
    std::snprintf(tail, sizeof tail, "%3d%%  %zu/%zu files", permille / 10, done_, fractions_.size());
    bar += tail;
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressDisplay::erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace hushmark::cli
