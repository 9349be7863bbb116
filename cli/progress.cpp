#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace hushmark::cli {

namespace {

// The shortest time between unforced redraws of the bar, the shortest between lines for a new
// step, and the time after which a line is written even without one.
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(1);
constexpr auto kLongestSilence = std::chrono::seconds(30);

// The columns of the terminal on standard error, or 0 when it does not say. Asked at every draw,
// so that a window made narrower during the run is followed.
int terminalColumns() {
    winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// `text` cut to at most `columns` columns, at a character boundary, so that the line never
// reaches the terminal's edge, where it would wrap and "\r\033[K" would clear only its last row.
// A character outside ASCII counts as two columns: the wide ones (CJK) take two, and for the
// others the cut only comes a little early.
std::string fitted(const std::string& text, int columns) {
    int used = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) == 0x80) continue;  // within a character
        used += byte < 0x80 ? 1 : 2;
        if (used > columns) return text.substr(0, at);
    }
    return text;
}

}  // namespace

// A request for lines wins over quiet and needs no terminal; the bar needs one, since it redraws
// itself in place.
ProgressMode progressMode(bool quiet, bool lines) {
    if (lines) return ProgressMode::lines;
    if (!quiet && ::isatty(STDERR_FILENO) == 1) return ProgressMode::bar;
    return ProgressMode::off;
}

std::string clockTime(double seconds) {
    // Rounding comes before the split, so 59.6 becomes "1:00" and not "0:60". 3725.4 gives
    // "1:02:05", and negative times count as 0.
    const auto total = static_cast<long long>(std::max(0.0, std::round(seconds)));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

// fractions_ and running_ take their size from names_, so names_ has to be declared before them in
// the class.
ProgressDisplay::ProgressDisplay(ProgressMode mode, std::vector<std::string> names, std::vector<double> weights)
    : mode_(mode), names_(std::move(names)), weights_(std::move(weights)), fractions_(names_.size(), 0.0),
      running_(names_.size(), false), start_(std::chrono::steady_clock::now()) {
    // Missing weights become 1 and surplus ones are dropped; the next line also replaces zero and
    // negative weights by 1, so the total is positive whenever there is a slot.
    weights_.resize(names_.size(), 1.0);
    for (double& w : weights_) w = w > 0.0 ? w : 1.0;
}

ProgressDisplay::~ProgressDisplay() {
    std::lock_guard lock(mutex_);
    erase();
}

// Not to be called for a slot after finished(), as it would be listed as running again.
void ProgressDisplay::update(std::size_t slot, double fraction) {
    if (mode_ == ProgressMode::off || slot >= fractions_.size()) return;
    std::lock_guard lock(mutex_);
    fractions_[slot] = std::clamp(fraction, 0.0, 1.0);
    running_[slot] = true;
    if (mode_ == ProgressMode::bar) draw(false);
    else line(false);
}

// To be called once per slot, because done_ counts the calls.
void ProgressDisplay::finished(std::size_t slot) {
    if (slot >= fractions_.size()) return;
    std::lock_guard lock(mutex_);
    fractions_[slot] = 1.0;
    running_[slot] = false;
    ++done_;
    // In line mode only the last slot forces a line, so the closing 100 % is reported however
    // recent the previous line was.
    if (mode_ == ProgressMode::bar) draw(true);
    else if (mode_ == ProgressMode::lines) line(done_ == fractions_.size());
}

int ProgressDisplay::print(std::FILE* stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    erase();
    errno = 0;
    const bool written = std::fputs(text.c_str(), stream) >= 0 && std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
    const int error = written ? 0 : (errno != 0 ? errno : EIO);
    if (mode_ == ProgressMode::bar && done_ < fractions_.size()) draw(true);
    return error;
}

// Weights 3 and 1 with fractions 0.5 and 1 give (1.5 + 1) / 4 = 0.625. Without slots the work
// counts as complete.
double ProgressDisplay::overall() const {
    double sum = 0.0;
    double total = 0.0;
    for (std::size_t k = 0; k < fractions_.size(); ++k) {
        sum += weights_[k] * fractions_[k];
        total += weights_[k];
    }
    return total > 0.0 ? sum / total : 1.0;
}

std::string ProgressDisplay::status() const {
    const double fraction = overall();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Truncated, so 99.9 % still reads 99% and 100% appears only at the end.
    std::string text = std::to_string(static_cast<int>(fraction * 100.0)) + "%";
    if (fractions_.size() > 1) text += "  " + std::to_string(done_) + "/" + std::to_string(fractions_.size()) + " files";
    std::vector<std::string> current;
    for (std::size_t k = 0; k < running_.size(); ++k) {
        if (running_[k]) current.push_back(names_[k]);
    }
    // Names the first running slot in slot order and counts the rest: three running give "a.wav
    // +2".
    if (!current.empty()) {
        text += "  " + current.front();
        if (current.size() > 1) text += " +" + std::to_string(current.size() - 1);
    }
    text += "  " + clockTime(elapsed) + " elapsed";
    // An estimate needs some of the work behind it; before that it would only jump about.
    if (fraction >= 0.01 && fraction < 1.0) text += ", " + clockTime(elapsed * (1.0 - fraction) / fraction) + " left";
    return text;
}

void ProgressDisplay::draw(bool force) {
    const int permille = static_cast<int>(overall() * 1000.0);
    const auto now = std::chrono::steady_clock::now();
    if (!force && (permille == lastPermille_ || now - lastDraw_ < kBarInterval)) return;
    lastPermille_ = permille;
    lastDraw_ = now;
    constexpr int kWidth = 24;
    const int filled = std::clamp(permille * kWidth / 1000, 0, kWidth);
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '-');
    bar += "] " + status();
    // One column short of the width: some terminals wrap as soon as the last column is written.
    if (const int columns = terminalColumns(); columns > 0) bar = fitted(bar, columns - 1);
    std::fputs("\r\033[K", stderr);
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressDisplay::line(bool force) {
    const double fraction = overall();
    const int step = static_cast<int>(fraction * 20.0);  // 5 % steps
    const auto now = std::chrono::steady_clock::now();
    // A step reached too soon is not lost: lastStep_ stays as it was, so a later update writes the
    // line. A fraction of 0.37 is step 7.
    const bool stepped = step > lastStep_ && now - lastDraw_ >= kLineInterval;
    // There is no timer; the long silence is broken only when an update arrives after it.
    if (!force && !stepped && now - lastDraw_ < kLongestSilence) return;
    lastStep_ = step;
    lastDraw_ = now;
    std::fprintf(stderr, "hushmark: progress %s\n", status().c_str());
    std::fflush(stderr);
}

void ProgressDisplay::erase() {
    // Without a bar on the screen nothing is written, so the other modes never emit the control
    // sequence.
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace hushmark::cli
