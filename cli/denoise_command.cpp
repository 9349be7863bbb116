// `hushmark denoise`: the jobs of every input, one effect instance per job, --jobs at once.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/denoise_job.h"
#include "cli/interruption.h"
#include "cli/json_lines.h"
#include "cli/lossy_encoding.h"
#include "cli/output_format.h"
#include "cli/pending_file.h"
#include "cli/printable_name.h"
#include "cli/progress.h"
#include "cli/run_report.h"
#include "cli/sound_file.h"
#include "plugin/available_cores.h"

namespace hushmark::cli {

namespace {

mode_t newFileMode() {
    // Read the mask once, before any thread starts: umask() can only be read by setting it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // New files get no execute bits: a mask of 022 gives 0644.
    return static_cast<mode_t>(0666 & ~mask);
}

// `name` in `folder`, with one slash between them whatever the folder ends in ("clean/").
std::string inFolder(std::string folder, const std::string& name) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are stripped down to one character at least, so "clean//" and "a.wav" give
    // "clean/a.wav", while "/" stays the root and gives "/a.wav".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::optional<long> injectedReadFailure() {
    // Test hook: make the n-th read of every run fail, as a failing disk would.
    const char* text = std::getenv("HUSHMARK_TEST_FAIL_READ_AT");
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // The whole text must be a number of at least 1; "12x" or "0" leaves the hook off.
    if (*end != '\0' || n < 1) return std::nullopt;
    return n;
}

// --json's lines on standard output, in the order the files finish. A line that cannot be written
// (a full disk, a reader that has gone) is an error of the run, said once: the lines after it are
// not written either, so that a reader that got some has whole lines of the files before.
class JsonLines {
public:
    explicit JsonLines(ProgressDisplay& display) : display_(display) {}

    void write(const std::string& line) {
        const std::lock_guard lock(mutex_);
        if (failed_) return;
        if (const int error = display_.print(stdout, line); error != 0) {
            failed_ = true;
            display_.print(stderr, std::string("hushmark: error: standard output: cannot write the JSON lines: ") +
                                       std::strerror(error));
        }
    }
    bool failed() {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    ProgressDisplay& display_;
    std::mutex mutex_;
    bool failed_ = false;
};

// Said once for the run, at the first result --quality has no effect on: the option is the
// run's, not a file's, so one line is enough however many such results there are.
std::string qualityIgnoredWarning(const JobPlan& plan, const JobResult& result, bool otherFiles) {
    return std::string("--quality applies only to lossy results (") + lossyCodecNames() + "); it is ignored for the " +
           result.format + " result of " + quoted(plan.input) +
           (otherFiles ? " and any other result that is not lossy" : "");
}

}  // namespace

int runDenoise(const DenoiseOptions& options) {
    std::unique_ptr<PluginLibrary> library;
    try {
        library = std::make_unique<PluginLibrary>(options.plugin.value_or(defaultPluginPath()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: error: %s\n", errorText(error).c_str());
        return 1;
    }

    if (options.json && standardOutputWasClosed()) {
        std::fprintf(stderr, "hushmark: error: standard output is closed: the JSON lines have nowhere to go\n");
        return 1;
    }
    if (options.outputDir) {
        struct stat status {};
        const bool found = ::stat(options.outputDir->c_str(), &status) == 0;
        if (!found || !S_ISDIR(status.st_mode)) {
            const std::string problem = found             ? "is not a folder"
                                        : errno == ENOENT ? "does not exist"
                                                          : std::string("cannot be used: ") + std::strerror(errno);
            std::fprintf(stderr, "hushmark: error: the output folder '%s' %s\n", options.outputDir->c_str(), problem.c_str());
            return 1;
        }
    }

    const mode_t mode = newFileMode();
    if (options.report) {
        // Refused before any file is cleaned, not after.
        try {
            std::vector<std::string> audioFiles = options.inputs;
            if (options.output) audioFiles.push_back(*options.output);
            if (options.residual) audioFiles.push_back(*options.residual);
            if (options.outputDir) {
                for (const auto& input : options.inputs) audioFiles.push_back(*options.outputDir + "/" + nameOf(input));
            }
            checkReportTarget(*options.report, options.force, audioFiles);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "hushmark: error: %s\n", errorText(error).c_str());
            return 1;
        }
    }
    const std::optional<long> failReadAt = injectedReadFailure();
    // Files and the plug-in's threads share the cores: with --jobs M each run takes its part of
    // them, unless --threads says how many.
    const std::size_t jobsAtOnce = std::min<std::size_t>(static_cast<std::size_t>(options.jobs), options.inputs.size());
    int threadsPerRun = options.threads;
    if (threadsPerRun == 0 && jobsAtOnce > 1) {
        const unsigned cores = hushmark::availableCores();
        threadsPerRun = static_cast<int>(std::max<std::size_t>(1, cores / jobsAtOnce));
    }
    std::vector<JobPlan> plans;
    for (const auto& input : options.inputs) {
        JobPlan plan;
        plan.input = input;
        if (options.output) plan.output = *options.output;
        else if (options.outputDir) plan.output = inFolder(*options.outputDir, resultName(nameOf(input), options.type));
        else if (options.inPlace) plan.output = input;
        plan.nameTellsType = options.output && !isStreamTarget(*options.output);
        plan.type = options.type;
        plan.quality = options.quality;
        plan.residual = options.residual;
        plan.inPlace = options.inPlace;
        plan.force = options.force;
        plan.floatOutput = options.floatOutput;
        plan.parameters = options.parameters;
        plan.autoThreshold = options.autoThreshold;
        plan.autoAsked = options.autoAsked;
        plan.newFileMode = mode;
        plan.failReadAt = failReadAt;
        plan.threads = threadsPerRun;
        plan.dryRun = options.dryRun;
        plan.pictures = options.report.has_value();
        plans.push_back(std::move(plan));
    }

    std::unique_ptr<ReportWriter> report;
    if (options.report) {
        try {
            report = std::make_unique<ReportWriter>(*options.report, mode, plans.size());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "hushmark: error: %s\n", errorText(error).c_str());
            return 1;
        }
    }

    std::vector<std::string> names;
    std::vector<double> sizes;
    for (const JobPlan& plan : plans) {
        names.push_back(plan.input == "-" ? "standard input" : printableName(nameOf(plan.input)));
        struct stat status {};
        sizes.push_back(::stat(plan.input.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                            ? static_cast<double>(status.st_size) : 0.0);
    }
    ProgressDisplay display(progressMode(options.quiet, options.progress), names, sizes);
    JsonLines json(display);
    std::vector<std::optional<JobResult>> results(plans.size());
    std::mutex resultsMutex;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> qualityWarned{false};
    auto worker = [&] {
        for (std::size_t i = nextJob++; i < plans.size() && interruption() == 0; i = nextJob++) {
            JobResult result = runJob(*library, plans[i], [&display, i](double f) { display.update(i, f); });
            display.finished(i);
            for (const std::string& warning : result.warnings) display.print(stderr, "hushmark: warning: " + warning);
            if (result.ok && result.qualityIgnored && !qualityWarned.exchange(true)) {
                display.print(stderr, "hushmark: warning: " + qualityIgnoredWarning(plans[i], result, plans.size() > 1));
            }
            if (!result.ok) {
                display.print(stderr, "hushmark: error: " + result.summary);
            } else if (!options.quiet) {
                // Standard output is for data (-o -, --json); what people read goes to standard error.
                display.print(stderr, result.summary);
            } else if (!result.reason.empty() && result.frames > 0 && !result.nothingToClean) {
                display.print(stderr, "hushmark: warning: " + printableName(plans[i].input) + ": " + result.reason);
            }
            if (options.json) json.write(jsonLine(plans[i], result));
            const std::lock_guard lock(resultsMutex);
            if (report) report->add(i, std::move(result.reportSection));
            result.reportSection.clear();
            results[i] = std::move(result);
        }
    };
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(options.jobs), plans.size());
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    pool.clear();  // joins

    RunTally tally;
    for (const auto& result : results) {
        if (result) tally.count(*result);
        else ++tally.notRun;
    }
    if (plans.size() > 1 && !options.quiet) display.print(stderr, tallyLine(tally));
    if (report) {
        try {
            report->finish(tallyLine(tally), options.force);
        } catch (const std::exception& error) {
            display.print(stderr, "hushmark: error: " + errorText(error));
            ++tally.failed;
        }
        releaseDrawingCaches();
    }
    if (const int signal = interruption(); signal != 0) {
        display.print(stderr, "hushmark: interrupted; files not finished were left as they were");
        return 128 + signal;
    }
    if (tally.failed > 0 || json.failed()) return 1;
    return tally.unchanged > 0 || tally.partly > 0 ? 3 : 0;
}

}  // namespace hushmark::cli
