// The effect's real-time path: the input passed through unchanged.
//
// The effect cleans whole files offline; a host that cannot drive the offline extension, or
// that puts the effect in a real-time chain, still calls process or processReplacing. There the
// effect hands the sound on as it came, so that the chain hears the unprocessed input rather
// than whatever the output buffers held (or silence). Input channel 0 goes to every output.
#pragma once

#include "host/vst2_abi.h"

namespace hushmark {

enum class PassThroughMode {
    replace,     // processReplacing: output = input
    accumulate,  // process: output += input, the accumulating form of the interface
};

// Writes input channel 0 into each of the outputCount channels of outputs, sampleFrames samples.
// The arrays are the host's and are trusted no further than this: nothing is written when
// inputs, inputs[0] or outputs is null, or when outputCount or sampleFrames is zero or negative;
// a null output channel is skipped. An output that is the input itself (in-place processing) is
// left as it is when replacing. Samples are copied bit for bit (NaN payloads, signed zeros and
// subnormals included).
void passInputThrough(float* const* inputs, float* const* outputs, VstInt32 outputCount, VstInt32 sampleFrames,
                      PassThroughMode mode);

}  // namespace hushmark
