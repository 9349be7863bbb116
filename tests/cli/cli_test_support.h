// Helpers of the hushmark end-to-end tests: a scratch folder, running the built program, and
// making and reading real audio files with libsndfile.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Defined when the tests (and so the program, built alike) run under AddressSanitizer.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HUSHMARK_TESTS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HUSHMARK_TESTS_UNDER_ASAN 1
#endif

namespace hushmark::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "hushmark-cli-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `args`, its standard output and error captured, extra environment added.
// A started program whose output is captured into files until it has ended.
class RunningProgram {
public:
    // With `asUser` set, the program runs under that user id and group id (the test must be root);
    // with `folder` set, in that working folder.
    RunningProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& environment = {}, int asUser = -1,
                   const std::string& folder = {}) {
        if (asUser >= 0) fs::permissions(capture_.path(), fs::perms::all);  // the other user writes here
        const std::string outPath = capture_ / "stdout";
        const std::string errPath = capture_ / "stderr";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (out < 0 || err < 0) ::_exit(126);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(124);
            if (asUser >= 0 && (::setgid(static_cast<gid_t>(asUser)) != 0 || ::setuid(static_cast<uid_t>(asUser)) != 0)) {
                ::_exit(125);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() {
        if (pid_ > 0) finish();
    }

    pid_t pid() const { return pid_; }

    RunResult finish() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        pid_ = -1;
        RunResult result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readText(capture_ / "stdout");
        result.err = readText(capture_ / "stderr");
        return result;
    }

private:
    ScratchFolder capture_;
    pid_t pid_ = -1;
};

inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& environment = {}, int asUser = -1,
                            const std::string& folder = {}) {
    return RunningProgram(program, args, environment, asUser, folder).finish();
}

inline RunResult hushmark(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return runProgram(HUSHMARK_PROGRAM, args, env);
}

// A name quoted for the shell.
inline std::string quote(const std::string& text) { return "'" + text + "'"; }

struct Sound {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
    std::map<int, std::string> strings;

    std::size_t frames() const { return static_cast<std::size_t>(info.frames); }
    std::size_t channels() const { return static_cast<std::size_t>(info.channels); }
    float at(std::size_t frame, std::size_t channel) const { return samples[frame * channels() + channel]; }
};

inline void writeSound(const std::string& path, int format, int channels, int rate, const std::vector<float>& samples,
                       const std::map<int, std::string>& strings = {}) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    for (const auto& [field, text] : strings) sf_set_string(file, field, text.c_str());
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    const int closed = sf_close(file);
    if (written != frames || closed != 0) throw std::runtime_error("writing " + path + " failed");
}

inline Sound readSound(const std::string& path) {
    Sound sound;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    sound.samples.resize(sound.frames() * sound.channels());
    const sf_count_t got = sf_readf_float(file, sound.samples.data(), sound.info.frames);
    for (int field = SF_STR_FIRST; field <= SF_STR_LAST; ++field) {
        if (const char* text = sf_get_string(file, field)) sound.strings[field] = text;
    }
    sf_close(file);
    if (got != sound.info.frames) throw std::runtime_error("short read of " + path);
    return sound;
}

// splitmix64, for test signals that are the same on every run.
class TestRandom {
public:
    explicit TestRandom(std::uint64_t seed) : state_(seed) {}
    double uniform() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    }
    double gaussian() {
        const double u = 1.0 - uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.14159265358979323846 * v);
    }

private:
    std::uint64_t state_;
};

// Tone bursts (a different pitch per channel) with pauses between them, under white noise 25 dB
// below the bursts: material in which the detector finds noise-only passages in every channel.
// Bursts of 0.25 s alternate with pauses of 0.25 s, starting with a pause.
inline std::vector<float> burstsUnderNoise(std::size_t frames, int channels, int rate, std::uint64_t seed = 1) {
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    TestRandom random(seed);
    const auto half = static_cast<std::size_t>(rate / 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool burst = (i / half) % 2 == 1;
        for (int ch = 0; ch < channels; ++ch) {
            const double f = 220.0 * (1.0 + 0.25 * ch);
            const double t = static_cast<double>(i) / rate;
            const double tone = burst ? 0.3 * std::sin(2.0 * 3.14159265358979323846 * f * t) : 0.0;
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
                static_cast<float>(tone + 0.012 * random.gaussian());
        }
    }
    return samples;
}

// Every regular file in a folder (recursively) with its bytes: a snapshot to compare against.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readText(entry.path());
        else if (entry.is_directory()) files[fs::relative(entry.path(), folder).string() + "/"] = "";
    }
    return files;
}

}  // namespace hushmark::test
