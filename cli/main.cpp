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
        const CommandLine line = parseCommandLine(args);
        if (line.text) {
            std::fputs(line.text->c_str(), stdout);
            return 0;
        }
        switch (line.command) {
        case Command::denoise: return runDenoise(line.denoise);
        case Command::info: return runInfo(line.info);
        case Command::demo: return runDemo(line.demo);
        }
        return 1;
    } catch (const UsageError& error) {
        const std::string help = error.command().empty() ? "hushmark --help" : "hushmark " + error.command() + " --help";
        std::fprintf(stderr, "hushmark: %s\nTry '%s'.\n", error.what(), help.c_str());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: %s\n", error.what());
        return 1;
    }
}
