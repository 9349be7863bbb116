/*
 * Finds and loads a VST 2 library, creates effects from it and answers what they ask of the host.
 * A name passes through findPlugin() to dlopen, and the entry point found there is called by
 * EffectInstance with hostCallback. Offline requests coming back through that callback are routed
 * to the OfflineHost recorded in the effect. An EffectInstance keeps no hold on its library, yet
 * closing the effect runs the library's code, so the PluginLibrary must outlive its instances, and
 * so must the host object.
 */
#include "cli/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cli/pending_file.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

constexpr const char* kHostName = "hushmark";

// Declared ahead because hostCallback, which has to be visible outside the unnamed namespace,
// calls it before its definition.
VstIntPtr answer(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr);

// Null when there is no effect or its field is still zero, as it may be while the entry point is
// running: the host is recorded only after the entry returns. Callers answer such requests with 0.
OfflineHost* hostOf(AEffect* effect) {
    if (effect == nullptr) return nullptr;
    return reinterpret_cast<OfflineHost*>(effect->resvd1);
}

}  // namespace

VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float /*opt*/) {
    // The plug-in's frames lie between here and the caller: no exception may pass.
    try {
        return answer(effect, opcode, index, value, ptr);
    } catch (...) {
        // The same answer as for an opcode the host does not know.
        return 0;
    }
}

namespace {

VstIntPtr answer(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr) {
    switch (opcode) {
    case audioMasterVersion:
        return kHostVersion;
    case audioMasterCanDo: {
        // The one capability this host has beyond the basics: it drives the offline interface.
        if (ptr == nullptr) return 0;
        const auto* text = static_cast<const char*>(ptr);
        // Eight bytes take in the terminating zero, so only the exact word matches: "offline"
        // gives 1, "offlines" gives -1.
        return ::strncmp(text, "offline", 8) == 0 ? 1 : -1;
    }
    case audioMasterGetCurrentProcessLevel:
        return 4;  // offline
    case audioMasterGetVendorString:
    case audioMasterGetProductString:
        if (ptr == nullptr) return 0;
        vstStringCopy(static_cast<char*>(ptr), kHostName, kVstMaxVendorStrLen);
        return 1;
    case audioMasterGetVendorVersion:
        return 1000;
    case audioMasterOfflineStart:
        if (OfflineHost* host = hostOf(effect)) return host->offlineStart(index, value, ptr);
        return 0;
    case audioMasterOfflineRead:
        if (OfflineHost* host = hostOf(effect)) return host->offlineRead(index, value, ptr);
        return 0;
    case audioMasterOfflineWrite:
        // Unlike start and read, a write passes on no index.
        if (OfflineHost* host = hostOf(effect)) return host->offlineWrite(value, ptr);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

// Empty entries in VST_PATH are skipped: "/a::/b" gives "/a" and "/b". Folders are listed whether
// or not they exist; findPlugin() copes with missing ones.
std::vector<std::string> pluginSearchFolders() {
    std::vector<std::string> folders;
    if (const char* list = std::getenv("VST_PATH")) {
        std::string entries = list;
        for (std::size_t start = 0; start <= entries.size();) {
            // Without the min, the last entry would end at npos, and npos + 1 wraps to 0, which
            // would start the loop over for ever.
            const std::size_t end = std::min(entries.find(':', start), entries.size());
            if (end > start) folders.push_back(entries.substr(start, end - start));
            start = end + 1;
        }
    }
    // An empty HOME would otherwise turn into "/.vst" at the root.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folders.push_back(std::string(home) + "/.vst");
    }
    folders.emplace_back("/usr/local/lib/vst");
    folders.emplace_back("/usr/lib/vst");
    return folders;
}

std::string findPlugin(const std::string& name) {
    // A path is taken as it is; a bare name is never handed to dlopen, which would search the
    // system's library folders for it.
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), F_OK) != 0) throw FileError("plug-in '" + name + "': no such file");
        return name;
    }
    // The "./" gives the name a slash, so dlopen takes it as a path.
    if (::access(name.c_str(), F_OK) == 0) return "./" + name;
    std::vector<std::string> names = {name};
    // The length test comes first because size() - 3 would wrap for a shorter name and compare()
    // would throw. "MVerb-vst" is tried as it is and then as "MVerb-vst.so"; a name already ending
    // in .so is tried once.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) names.push_back(name + ".so");
    // The error_code form makes a missing or unreadable path count as no file instead of throwing.
    auto isFile = [](const std::filesystem::path& path) {
        std::error_code ignored;
        return std::filesystem::is_regular_file(path, ignored);
    };
    const std::vector<std::string> folders = pluginSearchFolders();
    // The first match wins: a folder itself, then its subfolders, then the next folder. Subfolders
    // come in no specified order, so if two of them hold the same file name, either may be found.
    for (const std::string& folder : folders) {
        for (const std::string& candidate : names) {
            if (isFile(std::filesystem::path(folder) / candidate)) return folder + "/" + candidate;
        }
        // Plug-ins often come in a folder of their own (a bundle) one level down.
        std::error_code error;
        // With the error code, a folder that cannot be opened yields an empty range and the search
        // moves on.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            std::error_code ignored;
            if (!entry.is_directory(ignored)) continue;
            for (const std::string& candidate : names) {
                if (isFile(entry.path() / candidate)) return (entry.path() / candidate).string();
            }
        }
    }
    std::string searched;
    // Continues the sentence of the message: folders a, b and c become ", a, b or c".
    for (std::size_t k = 0; k < folders.size(); ++k) searched += (k + 1 == folders.size() ? " or " : ", ") + folders[k];
    throw FileError("plug-in '" + name + "': no such file in the current folder" + searched +
                    " (the folders of VST_PATH, ~/.vst and the system's)");
}

// path_ holds the resolved file, while the messages here quote the name as the caller gave it.
PluginLibrary::PluginLibrary(const std::string& path) : path_(findPlugin(path)) {
    const std::string& file = path_;
    // RTLD_NOW makes unresolved functions fail here, where they can be reported, rather than at
    // their first call in the middle of a run. RTLD_LOCAL keeps the plug-in's symbols from being
    // used by libraries loaded later.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw FileError("plug-in '" + path + "': cannot be loaded: " + (why != nullptr ? why : "unknown reason"));
    }
    // The order matters: a library exporting both names is entered through VSTPluginMain.
    for (const char* name : {"VSTPluginMain", "main"}) {
        if (void* symbol = ::dlsym(handle_, name)) {
            entry_ = reinterpret_cast<VstPluginMainProc>(symbol);
            entryName_ = name;
            return;
        }
    }
    ::dlclose(handle_);
    // A constructor that throws gets no destructor call, so the handle has to be closed by hand on
    // this path.
    handle_ = nullptr;
    throw FileError("plug-in '" + path + "': not a VST 2 plug-in (it exports neither VSTPluginMain nor main)");
}

PluginLibrary::~PluginLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

EffectInstance::EffectInstance(const PluginLibrary& library, OfflineHost* host) {
    AEffect* effect = library.entry()(hostCallback);
    if (effect == nullptr) {
        throw FileError("plug-in '" + library.path() + "': its entry point made no effect");
    }
    if (effect->magic != kEffectMagic || effect->dispatcher == nullptr) {
        // Not a descriptor this host can talk to; nothing can be closed safely either.
        throw FileError("plug-in '" + library.path() + "': the entry point returned no valid effect descriptor");
    }
    // Must precede effOpen, so that a plug-in calling back while it opens already reaches its
    // host. The pointer is not owned; with a null host, offline requests are answered with 0.
    effect->resvd1 = reinterpret_cast<VstIntPtr>(host);
    effect_ = effect;
    dispatch(effOpen);
}

EffectInstance::~EffectInstance() {
    if (effect_ != nullptr) effect_->dispatcher(effect_, effClose, 0, 0, nullptr, 0.0f);
}

VstIntPtr EffectInstance::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

// A host calls only the parameters a plug-in declares: an index past numParams is outside the
// plug-in's contract, and a plug-in need not check it.
void EffectInstance::setParameter(VstInt32 index, float value) {
    // With numParams 3, indexes 0 to 2 pass; others, and effects without the function, are
    // silently ignored.
    if (effect_->setParameter != nullptr && index >= 0 && index < effect_->numParams) {
        effect_->setParameter(effect_, index, value);
    }
}

float EffectInstance::getParameter(VstInt32 index) {
    if (effect_->getParameter == nullptr || index < 0 || index >= effect_->numParams) return 0.0f;
    return effect_->getParameter(effect_, index);
}

// "/opt/h/bin/hushmark" loses two components and gives "/opt/h/lib/vst/hushmark.so". If the link
// cannot be read, the bare name is returned, which findPlugin() would look for in its usual
// folders.
std::string defaultPluginPath() {
    std::string self(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "hushmark.so";
    // readlink reports a length and adds no terminator, so the buffer is cut to that length.
    self.resize(static_cast<std::size_t>(n));
    return folderOf(folderOf(self)) + "/lib/vst/hushmark.so";
}

std::string fourCharacterText(VstInt32 id) {
    std::string text;
    // Unsigned, so that identifiers with the top bit set shift without sign extension. 0x41424344
    // gives "ABCD"; 0 gives "", as a zero byte is not printable.
    const auto bits = static_cast<std::uint32_t>(id);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((bits >> shift) & 0xFFu);
        if (c < 0x20 || c > 0x7E) return "";
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace hushmark::cli
