// hushmark: the command-line offline host of the Hushmark plug-in.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/interruption.h"

int main(int argc, char** argv) {
    using namespace hushmark::cli;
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
