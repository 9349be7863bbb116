// hushmark: the command-line offline host of the Hushmark plug-in.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>
#if defined(__GLIBC__)  // defined by the C library's headers above
#include <malloc.h>
#endif

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interruption.h"

namespace {

// The plug-in allocates and frees a few megabytes of spectra and segments for every frame. With
// glibc's defaults the freed memory goes back to the system at once (heap trimming, and mmap for
// blocks above the adaptive threshold), so every frame takes its pages afresh, a page fault
// each: about a quarter of a job's time when no frame finds noise. Blocks up to 32 MB come from
// the heap and up to 64 MB of freed heap is kept for the next frame; the resident peak hardly
// changes (the same pages are reused), and the whole-file buffers above 32 MB still get their
// own mappings, returned when freed.
void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hushmark::cli;
    keepFreedMemoryForReuse();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    installInterruptionHandlers();
    try {
        if (args.empty()) {
            throw UsageError("no command given (denoise, demo or info)");
        }
        const std::string& command = args.front();
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (command == "-h" || command == "--help" || command == "help") {
            std::fputs(helpText().c_str(), stdout);
            return 0;
        }
        if (command == "-V" || command == "--version") {
            std::fputs(versionText().c_str(), stdout);
            return 0;
        }
        for (const auto& arg : rest) {
            if (arg == "--") break;
            if (arg == "-h" || arg == "--help") {
                std::fputs(helpText().c_str(), stdout);
                return 0;
            }
        }
        if (command == "denoise") return runDenoise(parseDenoise(rest));
        if (command == "info") return runInfo(parseInfo(rest));
        if (command == "demo") return runDemo(parseDemo(rest));
        throw UsageError("unknown command '" + command + "' (denoise, demo or info; to clean a file: hushmark denoise " +
                         command + " -o OUTPUT)");
    } catch (const UsageError& error) {
        std::fprintf(stderr, "hushmark: %s\nTry 'hushmark --help'.\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: %s\n", error.what());
        return 1;
    }
}
