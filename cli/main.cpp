// hushmark: the command-line offline host of the Hushmark plug-in.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interruption.h"
#include "cli/sound_file.h"

// The exit status is the command's own result, 0 after printing a text, 2 for a usage error and 1
// for another exception.
int main(int argc, char** argv) {
    using namespace hushmark::cli;
    reserveStandardDescriptors();
    // Drops the program name; with an argc of 0 both ends of the range are argv, so the list is
    // empty and nothing past the array is read.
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
        // An error that names no command points to the general help.
        const std::string help = error.command().empty() ? "hushmark --help" : "hushmark " + error.command() + " --help";
        std::fprintf(stderr, "hushmark: %s\nTry '%s'.\n", error.what(), help.c_str());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: %s\n", errorText(error).c_str());
        return 1;
    }
}
