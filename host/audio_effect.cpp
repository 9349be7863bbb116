/*
 * The plug-in base classes: the AEffect descriptor, the C entry points the host calls through it,
 * and the translation of the host's opcodes into virtual calls.
 *
 * Every C entry point finds its object through AEffect::object, answers the neutral value (0, 0.0
 * or nothing) when the descriptor or the object is missing, and catches every exception. The
 * dispatcher checks what the host hands in before any virtual call sees it: a null pointer, an
 * index outside the parameters or a pointer-sized value that does not fit a 32-bit count answers 0
 * and writes nothing. Texts go to the host only as bounded copies from a local buffer; texts from
 * the host are read only up to a bound.
 */
#include "host/audio_effect.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

namespace {

// Room for what an override may write before the bounded copy to the host; larger than every
// capacity in the header, so an override never runs past the local buffer.
constexpr std::size_t kLocalTextSize = 256;

AudioEffect* objectOf(AEffect* effect) {
    if (effect == nullptr || effect->magic != kEffectMagic) return nullptr;
    return static_cast<AudioEffect*>(effect->object);
}

// A pointer-sized value from the host that must be a 32-bit count or number.
bool fitsInt32(VstIntPtr value) {
    return value >= std::numeric_limits<VstInt32>::min() && value <= std::numeric_limits<VstInt32>::max();
}

VstIntPtr VSTCALLBACK dispatchEntry(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                    float opt) {
    AudioEffect* object = objectOf(effect);
    if (object == nullptr) return 0;
    VstIntPtr result = 0;
    try {
        result = object->dispatcher(opcode, index, value, ptr, opt);
    } catch (...) {
        result = 0;
    }
    if (opcode == effClose) {
        // The host is done with this instance: the effect, and with it its editor, goes away.
        // The descriptor is part of the object, so nothing may touch it afterwards.
        effect->object = nullptr;
        std::unique_ptr<AudioEffect> closing(object);
        closing.reset();
        return 0;
    }
    return result;
}

void VSTCALLBACK processEntry(AEffect* effect, float** inputs, float** outputs, VstInt32 sampleFrames) {
    AudioEffect* object = objectOf(effect);
    if (object == nullptr) return;
    try {
        object->process(inputs, outputs, sampleFrames);
    } catch (...) {
    }
}

void VSTCALLBACK processReplacingEntry(AEffect* effect, float** inputs, float** outputs, VstInt32 sampleFrames) {
    AudioEffect* object = objectOf(effect);
    if (object == nullptr) return;
    try {
        object->processReplacing(inputs, outputs, sampleFrames);
    } catch (...) {
    }
}

void VSTCALLBACK setParameterEntry(AEffect* effect, VstInt32 index, float value) {
    AudioEffect* object = objectOf(effect);
    if (object == nullptr) return;
    try {
        object->setParameter(index, value);
    } catch (...) {
    }
}

float VSTCALLBACK getParameterEntry(AEffect* effect, VstInt32 index) {
    AudioEffect* object = objectOf(effect);
    if (object == nullptr) return 0.0f;
    try {
        return object->getParameter(index);
    } catch (...) {
        return 0.0f;
    }
}

// Fills a local buffer through fill and copies the result into the host's buffer, bounded.
template <typename Fill>
void copyOutBounded(void* hostBuffer, std::size_t capacity, Fill fill) {
    char local[kLocalTextSize] = {};
    fill(local);
    local[kLocalTextSize - 1] = 0;
    vstStringCopy(static_cast<char*>(hostBuffer), local, capacity);
}

}  // namespace

// ---- AudioEffect ----

AudioEffect::AudioEffect(audioMasterCallback audioMaster, VstInt32 numPrograms, VstInt32 numParams)
    : audioMaster(audioMaster), numPrograms(numPrograms), numParams(numParams) {
    // cEffect starts zeroed: flags, the reserved tail and the two host fields resvd1 and resvd2,
    // which belong to the host from here on and are never written again by the effect.
    cEffect.magic = kEffectMagic;
    cEffect.dispatcher = dispatchEntry;
    cEffect.process = processEntry;
    cEffect.setParameter = setParameterEntry;
    cEffect.getParameter = getParameterEntry;
    cEffect.numPrograms = numPrograms;
    cEffect.numParams = numParams;
    cEffect.numInputs = 1;
    cEffect.numOutputs = 2;
    cEffect.ioRatio = 1.0f;
    cEffect.object = this;
    cEffect.version = 1;
    cEffect.processReplacing = processReplacingEntry;
    cEffect.processDoubleReplacing = nullptr;
}

AudioEffect::~AudioEffect() { editor.reset(); }

void AudioEffect::setEditor(std::unique_ptr<AEffEditor> newEditor) {
    editor = std::move(newEditor);
    if (editor) {
        cEffect.flags |= effFlagsHasEditor;
    } else {
        cEffect.flags &= ~effFlagsHasEditor;
    }
}

VstIntPtr AudioEffect::callHost(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    if (audioMaster == nullptr) return 0;
    return audioMaster(&cEffect, opcode, index, value, ptr, opt);
}

VstInt32 AudioEffect::getMasterVersion() {
    const VstIntPtr version = callHost(audioMasterVersion, 0, 0, nullptr, 0.0f);
    return fitsInt32(version) ? static_cast<VstInt32>(version) : 0;
}

void AudioEffect::setParameterAutomated(VstInt32 index, float value) {
    setParameter(index, value);
    callHost(audioMasterAutomate, index, 0, nullptr, value);
}

void AudioEffect::float2string(float value, char* text) {
    if (text == nullptr) return;
    // At most eight characters, the fraction taking whatever room the sign and the integer digits
    // leave: 96000 gives "96000.00", 5 gives "5.000000". std::to_chars never consults the locale,
    // so a host running in a comma locale still sees a point. A value whose integer part alone
    // does not fit (from 10^8 up, from -10^7 down) is shown in exponent form ("1.2e+09").
    constexpr std::size_t kWidth = kVstMaxParamStrLen;
    char local[kWidth + 1] = {};
    if (std::isnan(value)) {
        vstStringCopy(text, "nan", kWidth + 1);
        return;
    }
    if (std::isinf(value)) {
        vstStringCopy(text, value > 0 ? "inf" : "-inf", kWidth + 1);
        return;
    }
    const double exact = value;
    for (int precision = static_cast<int>(kWidth) - 1; precision >= 0; --precision) {
        const auto [end, error] = std::to_chars(local, local + kWidth, exact, std::chars_format::fixed, precision);
        if (error == std::errc{}) {
            *end = 0;
            vstStringCopy(text, local, kWidth + 1);
            return;
        }
    }
    // Every finite float fits with one digit in exponent form ("-3e+38" is six characters).
    for (int precision = 2; precision >= 0; --precision) {
        const auto [end, error] =
            std::to_chars(local, local + kWidth, exact, std::chars_format::scientific, precision);
        if (error == std::errc{} || precision == 0) {
            *end = 0;
            vstStringCopy(text, local, kWidth + 1);
            return;
        }
    }
}

VstIntPtr AudioEffect::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    const bool parameterInRange = index >= 0 && index < numParams;
    switch (opcode) {
        case effOpen:
            open();
            return 0;
        case effClose:
            // The C entry deletes the effect once this returns.
            close();
            return 0;
        case effSetProgram:
            if (!fitsInt32(value)) return 0;
            setProgram(static_cast<VstInt32>(value));
            return 0;
        case effGetProgram:
            return getProgram();
        case effSetProgramName: {
            if (ptr == nullptr) return 0;
            char name[kProgramNameCapacity] = {};
            vstStringCopy(name, static_cast<const char*>(ptr), sizeof name);
            setProgramName(name);
            return 0;
        }
        case effGetProgramName:
            if (ptr == nullptr) return 0;
            copyOutBounded(ptr, kProgramNameCapacity, [this](char* local) { getProgramName(local); });
            return 0;
        // The interface names 8 characters for these three; the capacity used instead, and why,
        // is given with kParameterTextCapacity.
        case effGetParamLabel:
            if (ptr == nullptr || !parameterInRange) return 0;
            copyOutBounded(ptr, kParameterTextCapacity, [&](char* local) { getParameterLabel(index, local); });
            return 0;
        case effGetParamDisplay:
            if (ptr == nullptr || !parameterInRange) return 0;
            copyOutBounded(ptr, kParameterTextCapacity, [&](char* local) { getParameterDisplay(index, local); });
            return 0;
        case effGetParamName:
            if (ptr == nullptr || !parameterInRange) return 0;
            copyOutBounded(ptr, kParameterTextCapacity, [&](char* local) { getParameterName(index, local); });
            return 0;
        case effSetSampleRate:
            setSampleRate(opt);
            return 0;
        case effSetBlockSize:
            if (!fitsInt32(value)) return 0;
            setBlockSize(static_cast<VstInt32>(value));
            return 0;
        case effMainsChanged:
            if (value != 0) {
                resume();
            } else {
                suspend();
            }
            return 0;
        case effEditGetRect: {
            if (ptr == nullptr || !editor) return 0;
            ERect* rect = nullptr;
            const bool known = editor->getRect(&rect);
            // The host receives the address of the editor's own rectangle, which lives as long
            // as the editor.
            *static_cast<ERect**>(ptr) = rect;
            return known && rect != nullptr ? 1 : 0;
        }
        case effEditOpen:
            // A window needs a parent to live in.
            if (ptr == nullptr || !editor) return 0;
            return editor->open(ptr) ? 1 : 0;
        case effEditClose:
            if (editor) editor->close();
            return 0;
        case effEditIdle:
            if (editor) editor->idle();
            return 0;
        default:
            return 0;
    }
}

// ---- AudioEffectX ----

VstIntPtr AudioEffectX::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    switch (opcode) {
        case effOfflineNotify:
            // index: start flag, value: number of files, ptr: the files.
            if (ptr == nullptr || !fitsInt32(value) || value < 1) return 0;
            return offlineNotify(static_cast<VstAudioFile*>(ptr), static_cast<VstInt32>(value), index != 0) ? 1 : 0;
        case effOfflinePrepare:
            // value: number of tasks, ptr: the tasks.
            if (ptr == nullptr || !fitsInt32(value) || value < 1) return 0;
            return offlinePrepare(static_cast<VstOfflineTask*>(ptr), static_cast<VstInt32>(value)) ? 1 : 0;
        case effOfflineRun:
            if (ptr == nullptr || !fitsInt32(value) || value < 1) return 0;
            return offlineRun(static_cast<VstOfflineTask*>(ptr), static_cast<VstInt32>(value)) ? 1 : 0;
        case effCanDo: {
            if (ptr == nullptr) return 0;
            char text[kCanDoTextLimit] = {};
            vstStringCopy(text, static_cast<const char*>(ptr), sizeof text);
            return canDo(text);
        }
        // Hosts keep these texts only when the answer is exactly 1.
        case effGetEffectName: {
            if (ptr == nullptr) return 0;
            char local[kLocalTextSize] = {};
            if (!getEffectName(local)) return 0;
            local[kLocalTextSize - 1] = 0;
            vstStringCopy(static_cast<char*>(ptr), local, kEffectNameCapacity);
            return 1;
        }
        case effGetVendorString: {
            if (ptr == nullptr) return 0;
            char local[kLocalTextSize] = {};
            if (!getVendorString(local)) return 0;
            local[kLocalTextSize - 1] = 0;
            vstStringCopy(static_cast<char*>(ptr), local, kVendorStringCapacity);
            return 1;
        }
        case effGetProductString: {
            if (ptr == nullptr) return 0;
            char local[kLocalTextSize] = {};
            if (!getProductString(local)) return 0;
            local[kLocalTextSize - 1] = 0;
            vstStringCopy(static_cast<char*>(ptr), local, kProductStringCapacity);
            return 1;
        }
        case effVendorSpecific:
            // Every tag of this effect takes a record at ptr; other vendors' calls carry no
            // meaning here and answer 0 whatever they hold.
            if (ptr == nullptr || !fitsInt32(value)) return 0;
            return vendorSpecific(index, value, ptr, opt);
        case effGetVendorVersion:
            return getVendorVersion();
        case effGetPlugCategory:
            return getPlugCategory();
        case effGetVstVersion:
            return getVstVersion();
        default:
            return AudioEffect::dispatcher(opcode, index, value, ptr, opt);
    }
}

bool AudioEffectX::offlineStart(VstAudioFile* files, VstInt32 numAudioFiles, VstInt32 numNewAudioFiles) {
    return callHost(audioMasterOfflineStart, numNewAudioFiles, numAudioFiles, files, 0.0f) != 0;
}

bool AudioEffectX::offlineRead(VstOfflineTask* task, VstOfflineOption option, bool readSource) {
    return callHost(audioMasterOfflineRead, readSource ? 1 : 0, option, task, 0.0f) != 0;
}

bool AudioEffectX::offlineWrite(VstOfflineTask* task, VstOfflineOption option) {
    return callHost(audioMasterOfflineWrite, 0, option, task, 0.0f) != 0;
}
