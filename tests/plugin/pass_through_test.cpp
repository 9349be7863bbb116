/*
 * The real-time path: process and processReplacing hand input 0 to the outputs unchanged, so a
 * real-time chain hears the sound that goes through the effect instead of silence or stale
 * buffers. Checked on the pass-through itself (1 and 2 outputs, exactly as many channel pointers
 * as outputs) and through the built library's descriptor, for the block sizes hosts use, and
 * for what a host may hand over wrongly (null arrays or channels, empty or negative blocks).
 *
 * Copying is exact and the accumulating form is one float addition per sample, so every sample
 * is compared bit for bit: a gain, a sign lost on -0, a subnormal flushed or a sample from the
 * wrong place shows.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "plugin/pass_through.h"
#include "plugin_harness.h"

namespace {

using hushmark::passInputThrough;
using hushmark::PassThroughMode;
using hushmark_test::EffectFixture;

constexpr VstInt32 kHostBlockSizes[] = {1, 64, 512, 4096};

// A signal whose samples all differ, with the values a careless copy changes: -0, a subnormal,
// the largest float.
std::vector<float> inputSignal(VstInt32 frames) {
    std::vector<float> signal(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.25f - static_cast<float>(i) * 1.0e-4f;
    signal[0] = -0.0f;
    if (signal.size() > 1) signal[1] = std::numeric_limits<float>::denorm_min() * 3.0f;
    if (signal.size() > 2) signal[2] = std::numeric_limits<float>::max();
    return signal;
}

// What the host's output channel holds before the call; one sample more than the block, so that
// a write past the block shows.
std::vector<float> priorOutput(VstInt32 frames, int channel) {
    std::vector<float> prior(static_cast<std::size_t>(frames) + 1);
    for (std::size_t i = 0; i < prior.size(); ++i) prior[i] = static_cast<float>(channel + 1) * 0.5f + static_cast<float>(i) * 0.125f;
    return prior;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Checks one output channel after the call: the first frames samples as the mode makes them from
// the prior content and the input, the sample after the block untouched.
void expectPassedThrough(const std::vector<float>& output, const std::vector<float>& prior,
                         const std::vector<float>& input, VstInt32 frames, PassThroughMode mode,
                         const std::string& what) {
    for (VstInt32 i = 0; i < frames; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const float expected = mode == PassThroughMode::replace ? input[k] : prior[k] + input[k];
        ASSERT_EQ(bits(output[k]), bits(expected)) << what << ", sample " << i << ": " << output[k] << " against " << expected;
    }
    EXPECT_EQ(bits(output[static_cast<std::size_t>(frames)]), bits(prior[static_cast<std::size_t>(frames)]))
        << what << ": the sample after the block was written";
}

const char* modeName(PassThroughMode mode) { return mode == PassThroughMode::replace ? "replacing" : "accumulating"; }

// ---- The pass-through on its own: 1 or 2 outputs ----

class PassThrough : public ::testing::TestWithParam<std::tuple<int, VstInt32, PassThroughMode>> {};

TEST_P(PassThrough, InputZeroReachesEveryOutputUnchanged) {
    const auto [outputCount, frames, mode] = GetParam();
    std::vector<float> input = inputSignal(frames);
    const std::vector<float> inputBefore = input;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> priors;
    for (int channel = 0; channel < outputCount; ++channel) {
        priors.push_back(priorOutput(frames, channel));
        outputs.push_back(priors.back());
    }
    // Exactly as many channel pointers as outputs: reading one more is an error the sanitizers see.
    std::vector<float*> outputPointers;
    for (auto& output : outputs) outputPointers.push_back(output.data());
    float* inputs[] = {input.data()};

    passInputThrough(inputs, outputPointers.data(), outputCount, frames, mode);

    for (int channel = 0; channel < outputCount; ++channel) {
        expectPassedThrough(outputs[static_cast<std::size_t>(channel)], priors[static_cast<std::size_t>(channel)],
                            inputBefore, frames, mode, "output " + std::to_string(channel));
    }
    EXPECT_EQ(input, inputBefore) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(OutputsBlocksModes, PassThrough,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kHostBlockSizes),
                                            ::testing::Values(PassThroughMode::replace, PassThroughMode::accumulate)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "outputs_" +
                                    std::to_string(std::get<1>(info.param)) + "frames_" +
                                    modeName(std::get<2>(info.param));
                         });

// ---- Through the descriptor, as a host calls it ----

enum class Entry { process, processReplacing };

class RealTimeCall : public EffectFixture, public ::testing::WithParamInterface<std::tuple<Entry, VstInt32>> {
protected:
    void call(Entry entry, float** inputs, float** outputs, VstInt32 frames) {
        if (entry == Entry::process) effect->process(effect, inputs, outputs, frames);
        else effect->processReplacing(effect, inputs, outputs, frames);
    }
    static PassThroughMode modeOf(Entry entry) {
        return entry == Entry::process ? PassThroughMode::accumulate : PassThroughMode::replace;
    }
};

// Both outputs connected, and a host that connects only the first (a null second channel).
TEST_P(RealTimeCall, PassesTheInputToTheConnectedOutputs) {
    const auto [entry, frames] = GetParam();
    for (const bool secondConnected : {true, false}) {
        const std::string layout = secondConnected ? "two outputs" : "second output not connected";
        std::vector<float> input = inputSignal(frames);
        const std::vector<float> inputBefore = input;
        const std::vector<float> leftPrior = priorOutput(frames, 0);
        const std::vector<float> rightPrior = priorOutput(frames, 1);
        std::vector<float> left = leftPrior;
        std::vector<float> right = rightPrior;
        float* inputs[] = {input.data()};
        float* outputs[] = {left.data(), secondConnected ? right.data() : nullptr};

        call(entry, inputs, outputs, frames);

        expectPassedThrough(left, leftPrior, inputBefore, frames, modeOf(entry), layout + ", left");
        if (secondConnected) expectPassedThrough(right, rightPrior, inputBefore, frames, modeOf(entry), layout + ", right");
        else EXPECT_EQ(right, rightPrior) << layout;
        EXPECT_EQ(input, inputBefore) << layout << ": the input was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(EntriesBlocks, RealTimeCall,
                         ::testing::Combine(::testing::Values(Entry::process, Entry::processReplacing),
                                            ::testing::ValuesIn(kHostBlockSizes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Entry::process ? "process" : "processReplacing") +
                                    "_" + std::to_string(std::get<1>(info.param)) + "frames";
                         });

class RealTimeGuards : public EffectFixture {};

// In-place processing: the host's input buffer is also output 0.
TEST_F(RealTimeGuards, ReplacingInPlaceKeepsTheInputAndFillsTheOtherOutput) {
    constexpr VstInt32 kFrames = 512;
    std::vector<float> shared = inputSignal(kFrames);
    shared.push_back(9.0f);
    const std::vector<float> before = shared;
    std::vector<float> right = priorOutput(kFrames, 1);
    float* inputs[] = {shared.data()};
    float* outputs[] = {shared.data(), right.data()};
    effect->processReplacing(effect, inputs, outputs, kFrames);
    EXPECT_EQ(shared, before);
    expectPassedThrough(right, priorOutput(kFrames, 1), before, kFrames, PassThroughMode::replace, "right");
}

// What a host may hand over wrongly: nothing is written, nothing is read past a null pointer.
TEST_F(RealTimeGuards, WritesNothingForMissingBuffersOrEmptyBlocks) {
    constexpr VstInt32 kFrames = 64;
    struct Case {
        const char* name;
        bool inputArray;
        bool inputChannel;
        bool outputArray;
        VstInt32 frames;
    };
    const Case cases[] = {
        {"null input array", false, true, true, kFrames},
        {"null input channel", true, false, true, kFrames},
        {"null output array", true, true, false, kFrames},
        {"zero frames", true, true, true, 0},
        {"negative frames", true, true, true, -kFrames},
        {"most negative frames", true, true, true, std::numeric_limits<VstInt32>::min()},
    };
    for (const Entry entry : {Entry::process, Entry::processReplacing}) {
        for (const Case& c : cases) {
            const std::string what = std::string(entry == Entry::process ? "process, " : "processReplacing, ") + c.name;
            std::vector<float> input = inputSignal(kFrames);
            std::vector<float> left = priorOutput(kFrames, 0);
            std::vector<float> right = priorOutput(kFrames, 1);
            float* inputs[] = {c.inputChannel ? input.data() : nullptr};
            float* outputs[] = {left.data(), right.data()};
            if (entry == Entry::process) {
                effect->process(effect, c.inputArray ? inputs : nullptr, c.outputArray ? outputs : nullptr, c.frames);
            } else {
                effect->processReplacing(effect, c.inputArray ? inputs : nullptr, c.outputArray ? outputs : nullptr,
                                         c.frames);
            }
            EXPECT_EQ(left, priorOutput(kFrames, 0)) << what;
            EXPECT_EQ(right, priorOutput(kFrames, 1)) << what;
            EXPECT_EQ(input, inputSignal(kFrames)) << what;
        }
    }
}

// The pass-through is no announcement of real-time work: the effect stays an offline effect.
TEST_F(RealTimeGuards, TheEffectStillDeclaresItselfOffline) {
    EXPECT_EQ(effect->flags & effFlagsCanReplacing, 0);
    EXPECT_EQ(dispatch(effGetPlugCategory), kPlugCategOfflineProcess);
    EXPECT_EQ(dispatch(effCanDo, 0, 0, const_cast<char*>("noRealTime")), 1);
}

}  // namespace
