// 16-bit files are read and written by the program as integers, with its own conversion to and
// from floats. Against the stand-in plug-in that writes input * 3.3 (values that fall between
// 16-bit steps, on their ties and beyond full scale), every sample the program writes must be the
// one libsndfile writes for the same float, and every sample it reads the float libsndfile reads,
// in every container that stores 16-bit samples as they are (both byte orders).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr float kGain = 3.3f;  // the stand-in's "loud" mode

struct ContainerCase {
    const char* extension;
    int major;
    bool floatOutput;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.extension << (c.floatOutput ? " float" : ""); }

// The 16-bit samples libsndfile itself writes for `samples` (clipping on, as the program writes),
// read back as integers.
std::vector<short> libsndfileShorts(const std::string& path, int format, const std::vector<float>& samples) {
    SF_INFO info{};
    info.format = format;
    info.channels = kChannels;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto frames = static_cast<sf_count_t>(samples.size() / kChannels);
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return [&] {
        SF_INFO back{};
        SNDFILE* in = sf_open(path.c_str(), SFM_READ, &back);
        std::vector<short> shorts(samples.size());
        sf_readf_short(in, shorts.data(), frames);
        sf_close(in);
        return shorts;
    }();
}

std::vector<short> readShorts(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    std::vector<short> shorts(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(file, shorts.data(), info.frames);
    sf_close(file);
    return shorts;
}

// The count the summary gives: samples whose value times 2^15 rounds beyond the 16-bit range.
std::size_t clipsOf(const std::vector<float>& samples) {
    std::size_t clipped = 0;
    for (const float x : samples) {
        const double scaled = static_cast<double>(x) * 32768.0;
        if (scaled >= 32767.5 || scaled < -32768.5) ++clipped;
    }
    return clipped;
}

class SampleConversion : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(SampleConversion, MatchesLibsndfileToTheBit) {
    const ContainerCase& c = GetParam();
    ScratchFolder dir;
    const std::string ext = c.extension;
    const std::string input = dir / ("in." + ext);
    const std::string output = dir / ("out." + ext);
    const std::string residual = dir / ("res." + ext);
    // Noise and bursts, louder than full scale once multiplied, plus the extremes of the range
    // (-32768, 32767) and their neighbours, and both zeros.
    std::vector<float> samples = burstsUnderNoise(3 * 8192 + 77, kChannels, kRate);
    const float edges[] = {-1.0f, 32767.0f / 32768.0f, -32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.0f, -0.0f};
    for (std::size_t k = 0; k < std::size(edges); ++k) samples[100 + k] = edges[k];
    writeSound(input, c.major | SF_FORMAT_PCM_16, kChannels, kRate, samples);

    std::vector<std::string> args = {"denoise", input, "-o", output, "--residual", residual, "--plugin", HUSHMARK_FAKE_PLUGIN};
    if (c.floatOutput) args.push_back("--float");
    const RunResult run = hushmark(args, {{"HUSHMARK_FAKE_MODE", "loud"}});
    ASSERT_EQ(run.status, 0) << run.err;

    const Sound in = readSound(input);  // the floats libsndfile reads
    std::vector<float> expected(in.samples.size());
    std::vector<float> removed(in.samples.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        expected[k] = kGain * in.samples[k];
        removed[k] = in.samples[k] - expected[k];
    }
    if (c.floatOutput) {
        const Sound out = readSound(output);
        const Sound res = readSound(residual);
        ASSERT_EQ(out.samples.size(), expected.size());
        ASSERT_EQ(res.samples.size(), removed.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_EQ(out.samples[k], expected[k]) << "output sample " << k;
            ASSERT_EQ(res.samples[k], removed[k]) << "residual sample " << k;
        }
        return;
    }
    const int format = in.info.format;
    const std::vector<short> wantOut = libsndfileShorts(dir / ("want-out." + ext), format, expected);
    const std::vector<short> wantRes = libsndfileShorts(dir / ("want-res." + ext), format, removed);
    const std::vector<short> out = readShorts(output);
    const std::vector<short> res = readShorts(residual);
    ASSERT_EQ(out.size(), wantOut.size());
    ASSERT_EQ(res.size(), wantRes.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k], wantOut[k]) << "output sample " << k << " from " << expected[k];
        ASSERT_EQ(res[k], wantRes[k]) << "residual sample " << k << " from " << removed[k];
    }
    const std::size_t clipped = clipsOf(expected);
    ASSERT_GT(clipped, 0u) << "the case should reach beyond full scale";
    EXPECT_NE(run.err.find(", " + std::to_string(clipped) + " samples clipped"), std::string::npos) << run.err;
    const std::size_t residualClipped = clipsOf(removed);
    EXPECT_NE(run.err.find(", " + std::to_string(residualClipped) + " residual samples clipped"), std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(All, SampleConversion,
                         ::testing::Values(ContainerCase{"wav", SF_FORMAT_WAV, false}, ContainerCase{"aiff", SF_FORMAT_AIFF, false},
                                           ContainerCase{"w64", SF_FORMAT_W64, false}, ContainerCase{"caf", SF_FORMAT_CAF, false},
                                           ContainerCase{"au", SF_FORMAT_AU, false}, ContainerCase{"wav", SF_FORMAT_WAV, true},
                                           ContainerCase{"aiff", SF_FORMAT_AIFF, true}),
                         [](const auto& info) {
                             return std::string(info.param.extension) + (info.param.floatOutput ? "_float" : "");
                         });

// u-law and A-law: libsndfile's encoders look each value up as it is, and one beyond full scale
// wrapped around to the other sign (a click of full scale). Such samples are held to full scale:
// each comes out on its own side, as loud as the codec holds, and the summary counts them.
TEST(CompandedSamples, ClipRatherThanWrap) {
    for (const int coding : {SF_FORMAT_ULAW, SF_FORMAT_ALAW}) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.wav";
        writeSound(input, SF_FORMAT_WAV | coding, kChannels, kRate, burstsUnderNoise(kRate, kChannels, kRate));
        const RunResult run =
            hushmark({"denoise", input, "-o", output, "--plugin", HUSHMARK_FAKE_PLUGIN}, {{"HUSHMARK_FAKE_MODE", "loud"}});
        ASSERT_EQ(run.status, 0) << run.err;
        const Sound in = readSound(input);
        const Sound out = readSound(output);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        // The largest sample each codec decodes to: what full scale comes back as.
        const float largest = *std::max_element(out.samples.begin(), out.samples.end());
        std::size_t beyond = 0;
        for (std::size_t k = 0; k < in.samples.size(); ++k) {
            const float cleaned = kGain * in.samples[k];
            if (cleaned > 1.0f || cleaned < -1.0f) {
                ++beyond;
                ASSERT_EQ(out.samples[k], cleaned > 0.0f ? largest : -largest) << "sample " << k << " from " << cleaned;
            }
        }
        ASSERT_GT(beyond, 0u) << "the case should reach beyond full scale";
        EXPECT_NE(run.err.find(", " + std::to_string(beyond) + " samples clipped"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace hushmark::test
