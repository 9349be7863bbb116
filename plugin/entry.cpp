/*
 * The library's entry point: the host calls it with its callback, once per effect instance, and
 * receives the new effect's descriptor, or null.
 *
 * Hosts look the entry up as "VSTPluginMain" and as "main". A C++ function cannot be named main,
 * so on Linux a second declaration gives a differently named function the assembler label "main";
 * the 32-bit Windows DLL gets the alias from its module-definition file. Nothing escapes: a host
 * that is missing, answers version 0 or lets the construction fail gets null.
 */
#include <memory>

#include "host/vst2_abi.h"
#include "plugin/denoise_effect.h"

#ifdef _WIN32
#define HUSHMARK_EXPORT __declspec(dllexport)
#else
#define HUSHMARK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" HUSHMARK_EXPORT AEffect* VSTCALLBACK VSTPluginMain(audioMasterCallback host);

#ifndef _WIN32
extern "C" HUSHMARK_EXPORT AEffect* VSTCALLBACK hushmarkMainEntry(audioMasterCallback host) __asm__("main");

extern "C" AEffect* VSTCALLBACK hushmarkMainEntry(audioMasterCallback host) { return VSTPluginMain(host); }
#endif

extern "C" AEffect* VSTCALLBACK VSTPluginMain(audioMasterCallback host) {
    if (host == nullptr) return nullptr;
    try {
        // A host that does not answer the version query is not one we can work with; asked with
        // no effect yet, as the effect does not exist.
        if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
        auto effect = std::make_unique<DenoiseEffect>(host);
        // From here the host owns the effect; effClose hands it back to be deleted.
        return effect.release()->getAeffect();
    } catch (...) {
        return nullptr;
    }
}
