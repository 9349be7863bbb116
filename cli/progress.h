// Progress on standard error, safe to use from every job thread at once, in one of two forms:
// - on a terminal, a bar redrawn in place: the share done, files done, the files being cleaned,
//   the time elapsed and an estimate of the time left, cut to the terminal's width so that it
//   stays on one row;
// - with --progress (for logs, where a redrawn line would be noise), plain lines, one each time
//   the work passes another 5 % (at most one a second, and at least one every 30 s), and one at
//   the end.
// Lines printed through print() appear above the bar. The estimate weighs each file by its size
// in bytes, so a long file counts for more than a short one.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace hushmark::cli {

enum class ProgressMode { off, bar, lines };

// The form for a run: lines when asked for, else the bar on a terminal unless quiet.
ProgressMode progressMode(bool quiet, bool lines);

class ProgressDisplay {
public:
    // `names` are the files shown, `weights` their shares of the work (file sizes; any positive
    // numbers), one per slot.
    ProgressDisplay(ProgressMode mode, std::vector<std::string> names, std::vector<double> weights);
    ~ProgressDisplay();

    // Fraction (0..1) of the file in `slot`.
    void update(std::size_t slot, double fraction);
    void finished(std::size_t slot);
    // Prints a whole line to `stream`, keeping the bar below it. Returns 0 when the line was
    // written and flushed, else the error number of the write that failed.
    int print(std::FILE* stream, const std::string& line);

private:
    double overall() const;     // with the lock held
    std::string status() const; // "45%  1/3 files  take.wav  0:12 elapsed, 0:15 left"
    void draw(bool force);      // with the lock held
    void erase();               // with the lock held
    void line(bool force);      // with the lock held

    std::mutex mutex_;
    ProgressMode mode_;
    std::vector<std::string> names_;
    std::vector<double> weights_;
    std::vector<double> fractions_;
    std::vector<bool> running_;
    std::size_t done_ = 0;
    bool shown_ = false;
    int lastPermille_ = -1;
    int lastStep_ = -1;  // the last 5 % step a line was printed for
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// "0:07", "12:30", "1:02:03"
std::string clockTime(double seconds);

}  // namespace hushmark::cli
