#include "cli/interruption.h"

#include <csignal>
#include <initializer_list>

namespace hushmark::cli {

namespace {

// Written only by the signal handler; a signal handler can reach nothing but such a flag.
volatile std::sig_atomic_t receivedSignal = 0;

extern "C" void onSignal(int signal) {
    receivedSignal = signal;
    std::signal(signal, SIG_DFL);  // a second one ends the program at once
}

}  // namespace

void installInterruptionHandlers() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

int interruption() { return receivedSignal; }

}  // namespace hushmark::cli
