// `hushmark info`: what a host sees of a VST 2 plug-in, asked the way hosts ask.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/plugin_library.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

// Plug-ins write more than the interface's 8 or 64 characters often enough; the host's buffers
// are far larger, zeroed, and read only up to their last byte.
constexpr std::size_t kTextBuffer = 256;

// Sends one text request and returns what the plug-in wrote, up to the first zero byte. A plug-in
// that writes nothing leaves the zeroed buffer as it was, so the answer is an empty string. The
// opcode's return value is not looked at.
std::string ask(EffectInstance& effect, VstInt32 opcode, VstInt32 index = 0) {
    std::vector<char> text(kTextBuffer, '\0');
    effect.dispatch(opcode, index, 0, text.data());
    text.back() = '\0';
    return text.data();
}

// Joins the names of the set bits in table order: 0x11 gives "has editor, can replace". Bits
// outside the table are left out, so a value made up only of those reads "none"; runInfo() prints
// the hexadecimal value beside the names.
std::string flagNames(VstInt32 flags) {
    static constexpr std::pair<VstInt32, const char*> kNames[] = {
        {effFlagsHasEditor, "has editor"},         {effFlagsCanReplacing, "can replace"},
        {effFlagsProgramChunks, "program chunks"}, {effFlagsIsSynth, "synth"},
        {effFlagsNoSoundInStop, "no sound in stop"}, {effFlagsCanDoubleReplacing, "can double replace"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((flags & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
    }
    return text.empty() ? "none" : text;
}

const char* categoryName(VstIntPtr category) {
    switch (category) {
    case 1: return "effect";
    case 2: return "synth";
    case 3: return "analysis";
    case 4: return "mastering";
    case 5: return "spatializer";
    case 6: return "room effect";
    case 7: return "surround effect";
    case 8: return "restoration";
    case 9: return "offline process";
    case 10: return "shell";
    case 11: return "generator";
    default: return "unknown";
    }
}

// canDo has three answers: positive for yes, negative for no, and zero when the plug-in does not
// know the question.
const char* canDoText(VstIntPtr answer) {
    if (answer > 0) return "yes";
    if (answer < 0) return "no";
    return "does not say";
}

}  // namespace

// Prints the report as the answers arrive and returns 0, or 1 after an exception, whose text goes
// to standard error. Lines printed before the exception stay in the output.
int runInfo(const InfoOptions& options) {
    const std::string path = options.plugin.value_or(defaultPluginPath());
    try {
        PluginLibrary library(path);
        // Declared after the library, so it is destroyed first, while the plug-in's code is still
        // loaded.
        EffectInstance instance(library, nullptr);
        AEffect& e = instance.effect();

        const std::string id = fourCharacterText(e.uniqueID);
        std::printf("plug-in:        %s\n", library.path().c_str());
        std::printf("entry point:    %s\n", library.entryName().c_str());
        std::printf("unique id:      %s (%d)\n", id.empty() ? "-" : ("'" + id + "'").c_str(), e.uniqueID);
        std::printf("name:           %s\n", ask(instance, effGetEffectName).c_str());
        std::printf("product:        %s\n", ask(instance, effGetProductString).c_str());
        std::printf("vendor:         %s\n", ask(instance, effGetVendorString).c_str());
        std::printf("version:        %d (vendor version %ld)\n", e.version,
                    static_cast<long>(instance.dispatch(effGetVendorVersion)));
        std::printf("VST version:    %ld\n", static_cast<long>(instance.dispatch(effGetVstVersion)));
        const VstIntPtr category = instance.dispatch(effGetPlugCategory);
        std::printf("category:       %s (%ld)\n", categoryName(category), static_cast<long>(category));
        std::printf("inputs:         %d\n", e.numInputs);
        std::printf("outputs:        %d\n", e.numOutputs);
        std::printf("flags:          %s (0x%x)\n", flagNames(e.flags).c_str(), static_cast<unsigned>(e.flags));
        std::printf("initial delay:  %d\n", e.initialDelay);

        std::printf("programs:       %d\n", e.numPrograms);
        // The limit bounds the listing when a plug-in announces a huge count; the line above still
        // shows the full number.
        for (VstInt32 p = 0; p < e.numPrograms && p < 1024; ++p) {
            std::vector<char> text(kTextBuffer, '\0');
            std::string name;
            if (instance.dispatch(effGetProgramNameIndexed, p, 0, text.data()) != 0) {
                text.back() = '\0';
                name = text.data();
            } else if (p == instance.dispatch(effGetProgram)) {
                name = ask(instance, effGetProgramName);
            }
            std::printf("  %3d  %s\n", p, name.c_str());
        }

        std::printf("parameters:     %d\n", e.numParams);
        if (e.numParams > 0) std::printf("  %3s  %-24s %-16s %s\n", "#", "name", "display", "label");
        // Bounded like the programs, here at 4096. Each of the three texts is a separate request
        // with its own buffer.
        for (VstInt32 p = 0; p < e.numParams && p < 4096; ++p) {
            std::printf("  %3d  %-24s %-16s %s\n", p, ask(instance, effGetParamName, p).c_str(),
                        ask(instance, effGetParamDisplay, p).c_str(), ask(instance, effGetParamLabel, p).c_str());
        }

        // dispatch() takes a pointer to writable memory, which a string literal cannot offer, so
        // the two questions live in strings.
        std::string offline = "offline";
        std::string noRealTime = "noRealTime";
        std::printf("canDo offline:    %s\n", canDoText(instance.dispatch(effCanDo, 0, 0, offline.data())));
        std::printf("canDo noRealTime: %s\n", canDoText(instance.dispatch(effCanDo, 0, 0, noRealTime.data())));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: error: %s\n", errorText(error).c_str());
        return 1;
    }
}

}  // namespace hushmark::cli
