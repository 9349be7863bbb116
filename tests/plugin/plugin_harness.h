/*
 * Test harness that drives the built plug-in library the way a host does: it loads hushmark.so,
 * looks up the exported entry, creates effects with a recording host callback and talks to them
 * only through the descriptor (dispatcher, setParameter, getParameter, process).
 *
 * Like Ardour, Carla and OpenMPT, the test host keeps its own pointer in the descriptor's resvd1
 * field; during the entry call, before a descriptor exists, the callback answers for the host that
 * is creating the effect.
 */
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/vst2_abi.h"

namespace hushmark_test {

// One call the effect made to the host.
struct HostCall {
    AEffect* effect;
    VstInt32 opcode;
    VstInt32 index;
    VstIntPtr value;
    void* ptr;
    float opt;
};

class TestHost {
public:
    VstIntPtr version = 2400;           // answer to audioMasterVersion
    VstIntPtr offlineStartAnswer = 1;   // answer to audioMasterOfflineStart
    std::vector<HostCall> calls;

    std::vector<HostCall> callsWith(VstInt32 opcode) const {
        std::vector<HostCall> found;
        for (const HostCall& call : calls) {
            if (call.opcode == opcode) found.push_back(call);
        }
        return found;
    }

    VstIntPtr answer(const HostCall& call) {
        calls.push_back(call);
        switch (call.opcode) {
            case audioMasterVersion: return version;
            case audioMasterOfflineStart: return offlineStartAnswer;
            default: return 0;
        }
    }

    static VstIntPtr VSTCALLBACK callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                          void* ptr, float opt) {
        TestHost* host = (effect != nullptr && effect->resvd1 != 0) ? reinterpret_cast<TestHost*>(effect->resvd1)
                                                                   : creating();
        if (host == nullptr) return 0;
        return host->answer(HostCall{effect, opcode, index, value, ptr, opt});
    }

    // The host whose entry call is in progress.
    static TestHost*& creating() {
        static TestHost* current = nullptr;
        return current;
    }
};

// The plug-in library, loaded once for the whole test program.
class PluginLibrary {
public:
    static PluginLibrary& instance() {
        static PluginLibrary library;
        return library;
    }

    void* handle() const { return handle_; }
    std::string error() const { return error_; }

    VstPluginMainProc entry(const char* name) const {
        if (handle_ == nullptr) return nullptr;
        return reinterpret_cast<VstPluginMainProc>(dlsym(handle_, name));
    }

    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

private:
    PluginLibrary() {
        handle_ = dlopen(HUSHMARK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* message = dlerror();
            error_ = message != nullptr ? message : "unknown dlopen error";
        }
    }
    ~PluginLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }

    void* handle_ = nullptr;
    std::string error_;
};

// Creates an effect through the named entry with host, as a host does: entry call, then resvd1.
inline AEffect* createEffect(TestHost& host, const char* entryName = "VSTPluginMain") {
    VstPluginMainProc entry = PluginLibrary::instance().entry(entryName);
    if (entry == nullptr) return nullptr;
    TestHost::creating() = &host;
    AEffect* effect = entry(&TestHost::callback);
    TestHost::creating() = nullptr;
    if (effect != nullptr) effect->resvd1 = reinterpret_cast<VstIntPtr>(&host);
    return effect;
}

// A fresh effect per test, closed at the end through effClose.
class EffectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(PluginLibrary::instance().handle(), nullptr) << PluginLibrary::instance().error();
        effect = createEffect(host);
        ASSERT_NE(effect, nullptr);
    }

    void TearDown() override {
        if (effect != nullptr) dispatch(effClose);
        effect = nullptr;
    }

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    float getParameter(VstInt32 index) { return effect->getParameter(effect, index); }
    void setParameter(VstInt32 index, float value) { effect->setParameter(effect, index, value); }

    TestHost host;
    AEffect* effect = nullptr;
};

// A host buffer filled with a canary pattern, so that a test can see every byte the effect wrote.
class CanaryBuffer {
public:
    static constexpr unsigned char kCanary = 0xA5;

    explicit CanaryBuffer(std::size_t size = 512) : bytes_(size, kCanary) {}

    char* data() { return reinterpret_cast<char*>(bytes_.data()); }
    std::string text() const {
        std::size_t length = 0;
        while (length < bytes_.size() && bytes_[length] != 0) ++length;
        return std::string(reinterpret_cast<const char*>(bytes_.data()), length);
    }
    // Index of the first byte from `from` on that differs from the canary, or size() if none.
    std::size_t firstChangedFrom(std::size_t from) const {
        for (std::size_t i = from; i < bytes_.size(); ++i) {
            if (bytes_[i] != kCanary) return i;
        }
        return bytes_.size();
    }
    bool untouched() const { return firstChangedFrom(0) == bytes_.size(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace hushmark_test
