// `hushmark denoise`: the jobs of every input, one effect instance per job, --jobs at once.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/denoise_job.h"
#include "cli/interruption.h"
#include "cli/pending_file.h"
#include "cli/progress.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

mode_t newFileMode() {
    // Read the mask once, before any thread starts: umask() can only be read by setting it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

std::optional<long> injectedReadFailure() {
    // Test hook: make the n-th read of every run fail, as a failing disk would.
    const char* text = std::getenv("HUSHMARK_TEST_FAIL_READ_AT");
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1) return std::nullopt;
    return n;
}

}  // namespace

int runDenoise(const DenoiseOptions& options) {
    std::unique_ptr<PluginLibrary> library;
    try {
        library = std::make_unique<PluginLibrary>(options.plugin.value_or(defaultPluginPath()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: error: %s\n", error.what());
        return 1;
    }

    if (options.outputDir) {
        struct stat status {};
        if (::stat(options.outputDir->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            std::fprintf(stderr, "hushmark: error: the output folder '%s' does not exist\n", options.outputDir->c_str());
            return 1;
        }
    }

    const mode_t mode = newFileMode();
    const std::optional<long> failReadAt = injectedReadFailure();
    std::vector<JobPlan> plans;
    for (const auto& input : options.inputs) {
        JobPlan plan;
        plan.input = input;
        if (options.output) plan.output = *options.output;
        else if (options.outputDir) plan.output = *options.outputDir + "/" + nameOf(input);
        else plan.output = input;
        plan.residual = options.residual;
        plan.inPlace = options.inPlace;
        plan.force = options.force;
        plan.floatOutput = options.floatOutput;
        plan.parameters = options.parameters;
        plan.autoThreshold = options.autoThreshold;
        plan.autoAsked = options.autoAsked;
        plan.newFileMode = mode;
        plan.failReadAt = failReadAt;
        plans.push_back(std::move(plan));
    }

    ProgressDisplay display(!options.quiet, plans.size());
    std::atomic<std::size_t> nextJob{0};
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (std::size_t i = nextJob++; i < plans.size() && interruption() == 0; i = nextJob++) {
            const JobResult result = runJob(*library, plans[i], [&display, i](double f) { display.update(i, f); });
            display.finished(i);
            if (!result.ok) {
                ++failures;
                display.print(stderr, "hushmark: error: " + result.summary);
            } else if (!options.quiet) {
                display.print(stdout, result.summary);
            } else if (!result.unchangedChannels.empty()) {
                display.print(stderr, "hushmark: warning: " + result.summary);
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(options.jobs), plans.size());
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    pool.clear();  // joins
    if (const int signal = interruption(); signal != 0) {
        display.print(stderr, "hushmark: interrupted; files not finished were left as they were");
        return 128 + signal;
    }
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace hushmark::cli
