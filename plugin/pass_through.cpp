// The input passed through to every output (see pass_through.h). O(outputs x frames).
#include "plugin/pass_through.h"

#include <cstddef>
#include <cstring>

namespace hushmark {

void passInputThrough(float* const* inputs, float* const* outputs, VstInt32 outputCount, VstInt32 sampleFrames,
                      PassThroughMode mode) {
    if (inputs == nullptr || outputs == nullptr || outputCount <= 0 || sampleFrames <= 0) return;
    const float* input = inputs[0];
    if (input == nullptr) return;
    const auto frames = static_cast<std::size_t>(sampleFrames);
    for (VstInt32 channel = 0; channel < outputCount; ++channel) {
        float* output = outputs[channel];
        if (output == nullptr) continue;
        if (mode == PassThroughMode::replace) {
            // memmove: a host may hand the input buffer as an output (in-place processing).
            if (output != input) std::memmove(output, input, frames * sizeof(float));
        } else {
            for (std::size_t i = 0; i < frames; ++i) output[i] += input[i];
        }
    }
}

}  // namespace hushmark
