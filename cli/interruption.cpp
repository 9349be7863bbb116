#include "cli/interruption.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace hushmark::cli {

namespace {

// Written only by the signal handler; a signal handler can reach nothing but such a flag.
volatile std::sig_atomic_t receivedSignal = 0;

// Temporary files by slot: a slot's path is written while it is free, then the slot is marked
// taken; the handler reads only taken slots. Enough for 256 jobs with an output and a residual
// each, and an input read from a pipe.
constexpr int kSlots = 1024;
char temporaryPaths[kSlots][PATH_MAX];
std::atomic<bool> slotTaken[kSlots];
std::atomic<bool> slotReserved[kSlots];

extern "C" void onSignal(int signal) {
    if (receivedSignal != 0) {
        for (int slot = 0; slot < kSlots; ++slot) {
            if (slotTaken[slot].load()) ::unlink(temporaryPaths[slot]);
        }
        std::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    receivedSignal = signal;
}

}  // namespace

void installInterruptionHandlers() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int interruption() { return receivedSignal; }

int registerTemporaryFile(const char* path) {
    if (std::strlen(path) >= PATH_MAX) return -1;
    for (int slot = 0; slot < kSlots; ++slot) {
        bool expected = false;
        if (!slotReserved[slot].compare_exchange_strong(expected, true)) continue;
        std::strcpy(temporaryPaths[slot], path);
        slotTaken[slot].store(true);
        return slot;
    }
    return -1;
}

void releaseTemporaryFile(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    slotTaken[slot].store(false);
    slotReserved[slot].store(false);
}

namespace {
bool outputClosed = false;
}  // namespace

void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 1) outputClosed = true;
        // open() takes the lowest free number: this one.
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
}

bool standardOutputWasClosed() { return outputClosed; }

}  // namespace hushmark::cli
