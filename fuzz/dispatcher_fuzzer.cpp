// Fuzz target: the plug-in's host-facing entry points with arbitrary opcodes, indices, values,
// options and strings, on effects created through the library's exported entry.
//
// The fuzzer is a host: it loads the instrumented plug-in library, creates an effect with a host
// callback whose answers come from the input (the version query may answer 0, offlineStart and
// offlineRead any number), then plays a sequence of calls decoded from the input: every parameter
// operation (through the descriptor and through the opcodes), programs and program names, canDo,
// the name, vendor and category queries, the editor opcodes, sample rate and block size, process
// and processReplacing, the offline opcodes with garbage records, and opcodes drawn from the whole
// 32-bit range. The host keeps its side of the contract, and no more: every buffer it hands over
// is exactly as large as the interface (or the plug-in's documented capacity) says, on the heap so
// that AddressSanitizer sees one byte past it; record pointers the host owns are null or valid.
// The sequence ends with effClose. Whatever the plug-in answers is accepted; a crash, a leak, an
// exception or undefined behaviour is the fault looked for.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/audio_effect.h"
#include "host/vst2_abi.h"

namespace {

VstPluginMainProc entry = nullptr;

// The host callback's answers come from the input being played.
FuzzedDataProvider* script = nullptr;

VstIntPtr VSTCALLBACK hostCallback(AEffect* /*effect*/, VstInt32 opcode, VstInt32 /*index*/, VstIntPtr /*value*/,
                                   void* /*ptr*/, float /*opt*/) {
    if (opcode == audioMasterVersion) {
        return script != nullptr && script->remaining_bytes() > 0 && script->ConsumeIntegralInRange(0, 15) == 0
                   ? 0
                   : 2400;
    }
    if (script == nullptr || script->remaining_bytes() == 0) return 0;
    switch (script->ConsumeIntegralInRange(0, 3)) {
        case 0: return 0;
        case 1: return 1;
        case 2: return -1;
        default: return script->ConsumeIntegral<VstIntPtr>();
    }
}

float pickFloat(FuzzedDataProvider& data) {
    static constexpr float kSpecial[] = {0.0f, -0.0f, 0.5f, 0.7f, 1.0f, 1.9f, 2.0f, -1.0f, 5.0f, 960.0f, 961.0f,
                                         4800.0f, 96000.0f, 65536.0f, 65537.0f, 1e10f, -1e10f, 3e38f,
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::denorm_min()};
    if (data.ConsumeBool()) {
        return kSpecial[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    }
    float value;
    const std::uint32_t bits = data.ConsumeIntegral<std::uint32_t>();
    std::memcpy(&value, &bits, sizeof value);
    return value;  // any bit pattern, NaNs with payloads included
}

VstInt32 pickIndex(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: return data.ConsumeIntegralInRange<VstInt32>(-2, 7);
        case 1: return std::numeric_limits<VstInt32>::min();
        case 2: return std::numeric_limits<VstInt32>::max();
        default: return data.ConsumeIntegral<VstInt32>();
    }
}

VstIntPtr pickValue(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: return data.ConsumeIntegralInRange<VstIntPtr>(-2, 4);
        case 1: return std::numeric_limits<VstIntPtr>::min();
        case 2: return std::numeric_limits<VstIntPtr>::max();
        default: return data.ConsumeIntegral<VstIntPtr>();
    }
}

// A zero-terminated text of any bytes, in a heap block of exactly its length plus one.
std::unique_ptr<char[]> makeText(FuzzedDataProvider& data) {
    const std::string text = data.ConsumeRandomLengthString(300);
    auto block = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(block.get(), text.c_str(), text.size() + 1);
    return block;
}

// Garbage records: every byte from the input, the pointers the host owns made null.
template <typename Record>
std::vector<Record> makeRecords(FuzzedDataProvider& data, std::size_t count) {
    std::vector<Record> records(count);
    for (Record& record : records) {
        const std::vector<std::uint8_t> bytes = data.ConsumeBytes<std::uint8_t>(sizeof(Record));
        if (!bytes.empty()) std::memcpy(&record, bytes.data(), bytes.size());
    }
    return records;
}

void playOne(FuzzedDataProvider& data, AEffect* effect) {
    const VstInt32 index = pickIndex(data);
    const VstIntPtr value = pickValue(data);
    const float opt = pickFloat(data);
    switch (data.ConsumeIntegralInRange(0, 20)) {
        case 0:
            effect->setParameter(effect, index, opt);
            break;
        case 1:
            (void)effect->getParameter(effect, index);
            break;
        case 2: {  // texts the plug-in writes: exactly the capacity it documents
            static constexpr VstInt32 kOpcodes[] = {effGetParamLabel, effGetParamDisplay, effGetParamName};
            const VstInt32 opcode = kOpcodes[data.ConsumeIntegralInRange(0, 2)];
            auto text = std::make_unique<char[]>(kParameterTextCapacity);
            effect->dispatcher(effect, opcode, index, value, data.ConsumeBool() ? text.get() : nullptr, opt);
            break;
        }
        case 3: {
            auto name = std::make_unique<char[]>(kProgramNameCapacity);
            effect->dispatcher(effect, effGetProgramName, index, value, data.ConsumeBool() ? name.get() : nullptr,
                               opt);
            break;
        }
        case 4: {
            auto name = makeText(data);
            effect->dispatcher(effect, effSetProgramName, index, value, data.ConsumeBool() ? name.get() : nullptr,
                               opt);
            break;
        }
        case 5:
            effect->dispatcher(effect, data.ConsumeBool() ? effSetProgram : effGetProgram, index,
                               data.ConsumeBool() ? data.ConsumeIntegralInRange<VstIntPtr>(-1, 2) : value, nullptr,
                               opt);
            break;
        case 6: {
            static constexpr const char* kKnown[] = {"offline", "OFFLINE", "noRealTime", "NOREALTIME", "receiveVstEvents",
                                                     ""};
            if (data.ConsumeBool()) {
                const char* known = kKnown[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kKnown) - 1)];
                std::string copy(known);
                effect->dispatcher(effect, effCanDo, index, value, copy.data(), opt);
            } else {
                auto text = makeText(data);
                effect->dispatcher(effect, effCanDo, index, value, data.ConsumeBool() ? text.get() : nullptr, opt);
            }
            break;
        }
        case 7: {
            static constexpr struct {
                VstInt32 opcode;
                std::size_t capacity;
            } kQueries[] = {{effGetEffectName, kEffectNameCapacity},
                            {effGetVendorString, kVendorStringCapacity},
                            {effGetProductString, kProductStringCapacity}};
            const auto& query = kQueries[data.ConsumeIntegralInRange<std::size_t>(0, 2)];
            auto text = std::make_unique<char[]>(query.capacity);
            effect->dispatcher(effect, query.opcode, index, value, data.ConsumeBool() ? text.get() : nullptr, opt);
            break;
        }
        case 8: {
            static constexpr VstInt32 kOpcodes[] = {effGetVendorVersion, effGetPlugCategory, effGetVstVersion,
                                                    effGetTailSize,      effIdentify,        effMainsChanged,
                                                    effStartProcess,     effStopProcess,     effSetProcessPrecision,
                                                    effCanBeAutomated,   effEditIdle,        effEditClose,
                                                    effOpen,             effShellGetNextPlugin};
            effect->dispatcher(effect, kOpcodes[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kOpcodes) - 1)],
                               index, value, nullptr, opt);
            break;
        }
        case 9: {  // the editor's rectangle: the host passes the address of its ERect pointer
            ERect* rect = nullptr;
            effect->dispatcher(effect, effEditGetRect, index, value, data.ConsumeBool() ? &rect : nullptr, opt);
            if (rect != nullptr) {
                volatile std::int16_t read = rect->top + rect->left + rect->bottom + rect->right;
                (void)read;
            }
            break;
        }
        case 10:  // no window system here: the parent handle is garbage the plug-in must not use
            effect->dispatcher(effect, effEditOpen, index, value, nullptr, opt);
            break;
        case 11:
            effect->dispatcher(effect, data.ConsumeBool() ? effSetSampleRate : effSetBlockSize, index, value, nullptr,
                               opt);
            break;
        case 12: {  // process and processReplacing over consistent buffers
            const VstInt32 frames = data.ConsumeIntegralInRange<VstInt32>(0, 64);
            std::vector<float> in0(static_cast<std::size_t>(frames)), out0(in0), out1(in0);
            float* inputs[] = {in0.data()};
            float* outputs[] = {out0.data(), out1.data()};
            if (data.ConsumeBool()) {
                if (effect->process != nullptr) effect->process(effect, inputs, outputs, frames);
            } else {
                if (effect->processReplacing != nullptr) effect->processReplacing(effect, inputs, outputs, frames);
            }
            break;
        }
        case 13: {  // offline notification with garbage file records
            const std::size_t count = data.ConsumeIntegralInRange<std::size_t>(1, 3);
            std::vector<VstAudioFile> files = makeRecords<VstAudioFile>(data, count);
            for (VstAudioFile& file : files) {
                file.hostOwned = nullptr;
                file.plugOwned = nullptr;
            }
            const VstIntPtr claimed =
                data.ConsumeBool() ? static_cast<VstIntPtr>(count) : data.ConsumeIntegralInRange<VstIntPtr>(-3, 0);
            effect->dispatcher(effect, effOfflineNotify, index, claimed, data.ConsumeBool() ? files.data() : nullptr,
                               opt);
            break;
        }
        case 14:
        case 15: {  // offline prepare and run with garbage tasks: no buffers behind them
            const std::size_t count = data.ConsumeIntegralInRange<std::size_t>(1, 3);
            std::vector<VstOfflineTask> tasks = makeRecords<VstOfflineTask>(data, count);
            for (VstOfflineTask& task : tasks) {
                task.inputBuffer = nullptr;
                task.outputBuffer = nullptr;
                task.extraBuffer = nullptr;
                task.hostOwned = nullptr;
                task.plugOwned = nullptr;
            }
            const VstIntPtr claimed =
                data.ConsumeBool() ? static_cast<VstIntPtr>(count) : data.ConsumeIntegralInRange<VstIntPtr>(-3, 0);
            effect->dispatcher(effect, data.ConsumeBool() ? effOfflinePrepare : effOfflineRun, index, claimed,
                               data.ConsumeBool() ? tasks.data() : nullptr, opt);
            break;
        }
        case 16: {  // the program name read back by index
            auto name = std::make_unique<char[]>(kProgramNameCapacity);
            effect->dispatcher(effect, effGetProgramNameIndexed, index, value, name.get(), opt);
            break;
        }
        case 17:
            effect->dispatcher(effect, effSetBlockSizeAndSampleRate, index, value, nullptr, opt);
            break;
        case 18: {  // chunks and text-to-parameter: opcodes the effect leaves to the base
            auto text = makeText(data);
            void* chunk = nullptr;
            const VstInt32 opcode = data.ConsumeBool() ? effString2Parameter : effGetChunk;
            effect->dispatcher(effect, opcode, index, value, opcode == effGetChunk ? static_cast<void*>(&chunk)
                                                                                : static_cast<void*>(text.get()),
                               opt);
            break;
        }
        case 19: {  // any opcode with no pointer at all
            VstInt32 opcode = data.ConsumeIntegral<VstInt32>();
            if (opcode == effClose) opcode = effOpen;
            effect->dispatcher(effect, opcode, index, value, nullptr, opt);
            break;
        }
        default: {  // an opcode the interface does not name, with a large zeroed block
            VstInt32 opcode = data.ConsumeIntegral<VstInt32>();
            if (opcode >= 0 && opcode <= effSetProcessPrecision) opcode += 1000;
            std::vector<std::uint8_t> block(4096, 0);
            effect->dispatcher(effect, opcode, index, value, block.data(), opt);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    void* library = dlopen(HUSHMARK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", HUSHMARK_PLUGIN_PATH, dlerror());
        std::abort();
    }
    // The library stays loaded for the fuzzer's whole life.
    entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "VSTPluginMain"));
    if (entry == nullptr || dlsym(library, "main") == nullptr) {
        std::fprintf(stderr, "%s does not export VSTPluginMain and main\n", HUSHMARK_PLUGIN_PATH);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    script = &data;
    // Up to two instances alive at once, as a host that opens the effect twice.
    AEffect* effects[2] = {entry(hostCallback), data.ConsumeBool() ? entry(hostCallback) : nullptr};
    for (AEffect* effect : effects) {
        if (effect != nullptr && (effect->magic != kEffectMagic || effect->dispatcher == nullptr)) {
            std::fprintf(stderr, "the entry returned a descriptor without magic or dispatcher\n");
            std::abort();
        }
    }
    for (int step = 0; step < 64 && data.remaining_bytes() > 0; ++step) {
        AEffect* effect = effects[data.ConsumeBool() ? 1 : 0];
        if (effect != nullptr) playOne(data, effect);
    }
    script = nullptr;
    for (AEffect* effect : effects) {
        if (effect != nullptr) effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
    return 0;
}
