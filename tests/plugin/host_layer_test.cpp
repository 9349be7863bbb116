/*
 * The interface layer on its own: the C entry points of the descriptor with an effect whose every
 * operation throws, effClose deleting the effect and its editor, the editor opcodes, the host
 * services and their argument placement (and their answer without a host callback), the bounded
 * text copy and float2string. These use small effects defined here, linked in directly; the
 * effect itself is tested through the built library elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/audio_effect.h"
#include "plugin/denoise_effect.h"
#include "plugin_harness.h"

namespace {

using hushmark_test::CanaryBuffer;
using hushmark_test::HostCall;
using hushmark_test::TestHost;

// ---- vstStringCopy ----

struct CopyCase {
    // A null source is allowed and is treated like an empty text, so the destination still gets
    // its terminator.
    const char* source;
    std::size_t capacity;
    std::string expected;
};

// The null case needs its own text, since streaming a null character pointer is undefined.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << (c.source ? c.source : "(null)") << " into " << c.capacity; }

class StringCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StringCopy, CopiesAtMostCapacityMinusOneAndTerminates) {
    const CopyCase& c = GetParam();
    CanaryBuffer buffer(64);
    vstStringCopy(buffer.data(), c.source, c.capacity);
    // With no capacity there is no room even for the terminator, so the copy must not write at
    // all. The test returns here because the buffer then holds no text to read.
    if (c.capacity == 0) {
        EXPECT_TRUE(buffer.untouched());
        return;
    }
    EXPECT_EQ(buffer.text(), c.expected);
    EXPECT_EQ(buffer.firstChangedFrom(c.expected.size() + 1), buffer.size());
}

// "Hushmark" has eight letters, so a capacity of 9 holds it with its terminator, 8 cuts it to
// "Hushmar", and 1 leaves room for the zero alone.
INSTANTIATE_TEST_SUITE_P(Cases, StringCopy,
                         ::testing::Values(CopyCase{"Hushmark", 32, "Hushmark"}, CopyCase{"Hushmark", 9, "Hushmark"},
                                           CopyCase{"Hushmark", 8, "Hushmar"}, CopyCase{"Hushmark", 1, ""},
                                           CopyCase{"Hushmark", 0, ""}, CopyCase{"", 16, ""},
                                           CopyCase{nullptr, 16, ""}));

// ---- float2string ----

struct FloatTextCase {
    float value;
    const char* text;
};

void PrintTo(const FloatTextCase& c, std::ostream* os) { *os << c.text; }

class FloatToString : public ::testing::TestWithParam<FloatTextCase> {};

TEST_P(FloatToString, WritesAtMostEightCharacters) {
    const FloatTextCase& c = GetParam();
    CanaryBuffer buffer(32);
    AudioEffect::float2string(c.value, buffer.data());
    EXPECT_EQ(buffer.text(), c.text) << "value " << c.value;
    // Eight characters and the terminator use indices 0 to 8, so index 9 is the first that must
    // stay as it was.
    EXPECT_EQ(buffer.firstChangedFrom(9), buffer.size()) << "wrote past the ninth byte for " << c.value;
}

// Large numbers switch form when their integer part needs more than eight places: 1e8 has nine
// digits and becomes "1.00e+08". With a minus sign this happens at -1e7 already, and the sign
// costs one decimal, giving "-1.0e+07". Small numbers do not switch, so 1e-10 shows as zero.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatToString,
    ::testing::Values(FloatTextCase{96000.0f, "96000.00"}, FloatTextCase{5.0f, "5.000000"},
                      FloatTextCase{0.0f, "0.000000"}, FloatTextCase{0.5f, "0.500000"},
                      FloatTextCase{-2.25f, "-2.25000"}, FloatTextCase{1e-10f, "0.000000"},
                      // The rounding carry gives one more integer digit: the fraction shrinks.
                      FloatTextCase{99999.999f, "100000.0"}, FloatTextCase{9.9999999f, "10.00000"},
                      FloatTextCase{12345678.0f, "12345678"}, FloatTextCase{-1234567.0f, "-1234567"},
                      // Beyond eight integer characters the exponent form takes over.
                      FloatTextCase{1.0e8f, "1.00e+08"}, FloatTextCase{-1.0e7f, "-1.0e+07"},
                      FloatTextCase{3.4e38f, "3.40e+38"}, FloatTextCase{-3.4e38f, "-3.4e+38"},
                      FloatTextCase{std::numeric_limits<float>::infinity(), "inf"},
                      FloatTextCase{-std::numeric_limits<float>::infinity(), "-inf"},
                      FloatTextCase{std::numeric_limits<float>::quiet_NaN(), "nan"}));

// ---- The C entry points with an effect that throws ----

int gProbeEffectsAlive = 0;
// The counts live outside the objects because effClose deletes them, and a deleted probe cannot be
// asked whether it is gone. Constructors add one and destructors take one away.
int gProbeEditorsAlive = 0;

class ProbeEditor : public AEffEditor {
public:
    explicit ProbeEditor(AudioEffect* effect) : AEffEditor(effect) { ++gProbeEditorsAlive; }
    ~ProbeEditor() override { --gProbeEditorsAlive; }

    // The caller receives a pointer to a member, so the rectangle belongs to the editor and is
    // valid only as long as the editor lives.
    bool getRect(ERect** rect) override {
        *rect = &area;
        return true;
    }
    bool open(void* parent) override {
        // The base class call records the parent window, which parent() hands to the tests.
        // Without it the check after effEditOpen would find null.
        AEffEditor::open(parent);
        return true;
    }
    void update() override { ++updates; }

    void* parent() const { return systemWindow; }

    ERect area{0, 0, 200, 400};
    int updates = 0;
};

// This effect records what reaches it and throws on demand. The flag starts out false so that the
// fixture can build the object normally, and a test raises it once everything is in place.
class ProbeEffect : public AudioEffectX {
public:
    explicit ProbeEffect(audioMasterCallback host) : AudioEffectX(host, 1, 2) { ++gProbeEffectsAlive; }
    ~ProbeEffect() override { --gProbeEffectsAlive; }

    bool throwing = false;
    std::vector<std::pair<VstInt32, float>> stored;

    void setParameter(VstInt32 index, float value) override {
        if (throwing) throw std::runtime_error("setParameter");
        stored.emplace_back(index, value);
    }
    float getParameter(VstInt32) override {
        if (throwing) throw std::runtime_error("getParameter");
        // The answer is 0.5 so that it can be told from the 0.0 which the C entry point gives
        // after an exception.
        return 0.5f;
    }
    void process(float**, float**, VstInt32) override {
        if (throwing) throw std::runtime_error("process");
    }
    void processReplacing(float**, float**, VstInt32) override {
        if (throwing) throw std::runtime_error("processReplacing");
    }
    // The method writes 201 bytes with the terminator, far more than its caller's host expects.
    // The base must therefore pass a roomy buffer of its own and copy a shortened text from there,
    // so shrinking that buffer below 201 bytes would break these tests.
    void getParameterName(VstInt32, char* text) override {
        if (throwing) throw std::runtime_error("getParameterName");
        // Longer than any host buffer: the base must cut it.
        std::memset(text, 'p', 200);
        text[200] = 0;
    }
    VstInt32 canDo(const char*) override {
        // bad_alloc is not a runtime_error, so a handler for that one type would let it through to
        // the host.
        if (throwing) throw std::bad_alloc();
        return -1;
    }
    // The tasks are not looked at. The counter alone tells whether the dispatcher let the call
    // through.
    bool offlineRun(VstOfflineTask*, VstInt32) override {
        ++runs;
        return true;
    }
    void close() override {
        if (throwing) throw std::runtime_error("close");
    }
    int runs = 0;

    using AudioEffect::callHost;
};

class HostLayer : public ::testing::Test {
protected:
    // The counters are globals that outlive each test, so they are reset before the new effect is
    // made. One leaked object would otherwise spoil the counts of the tests after it.
    void SetUp() override {
        gProbeEffectsAlive = 0;
        gProbeEditorsAlive = 0;
        auto made = std::make_unique<ProbeEffect>(&TestHost::callback);
        probe = made.get();
        // The host owns the effect from here on, as after the entry point; effClose deletes it.
        effect = made.release()->getAeffect();
        // The callback is a plain function with no context argument, so the address of the
        // recording host travels in the descriptor's reserved field. Host calls made through this
        // effect need it to be set.
        effect->resvd1 = reinterpret_cast<VstIntPtr>(&host);
    }
    void TearDown() override {
        // A test that closed the effect itself has left the pointer null. Closing again would go
        // through a deleted object.
        if (effect != nullptr) close();
    }
    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    // Both raw pointers are cleared because effClose destroys the object they refer to. Tests that
    // want to close early must use this method and not the bare opcode, or TearDown would close a
    // second time.
    void close() {
        dispatch(effClose);
        effect = nullptr;
        probe = nullptr;
    }

    TestHost host;
    ProbeEffect* probe = nullptr;
    AEffect* effect = nullptr;
};

TEST_F(HostLayer, NothingEscapesTheEntryPoints) {
    probe->throwing = true;
    EXPECT_NO_THROW(effect->setParameter(effect, 0, 1.0f));
    // The probe would answer 0.5 if it did not throw, so 0 is what the entry point substitutes for
    // the lost result.
    EXPECT_EQ(effect->getParameter(effect, 0), 0.0f);
    EXPECT_NO_THROW(effect->process(effect, nullptr, nullptr, 8));
    EXPECT_NO_THROW(effect->processReplacing(effect, nullptr, nullptr, 8));
    CanaryBuffer name;
    EXPECT_EQ(dispatch(effGetParamName, 0, 0, name.data()), 0);
    char text[] = "offline";
    EXPECT_EQ(dispatch(effCanDo, 0, 0, text), 0);
    // close throws too: the effect is deleted all the same.
    close();
    EXPECT_EQ(gProbeEffectsAlive, 0);
}

TEST_F(HostLayer, EffCloseDeletesTheEffectAndItsEditor) {
    probe->setEditor(std::make_unique<ProbeEditor>(probe));
    // The counts are checked at 1 first, so the zeros after closing prove a destruction and not
    // objects that were never counted. The editor is not closed by the test, as setEditor has
    // given it to the effect.
    EXPECT_EQ(gProbeEffectsAlive, 1);
    EXPECT_EQ(gProbeEditorsAlive, 1);
    close();
    EXPECT_EQ(gProbeEffectsAlive, 0);
    EXPECT_EQ(gProbeEditorsAlive, 0);
}

TEST_F(HostLayer, OverlongTextsAreCutAtTheBuffersCapacity) {
    CanaryBuffer name;
    dispatch(effGetParamName, 1, 0, name.data());
    EXPECT_EQ(name.text(), std::string(kParameterTextCapacity - 1, 'p'));
    EXPECT_EQ(name.firstChangedFrom(kParameterTextCapacity), name.size());
}

TEST_F(HostLayer, NegativeCanDoAnswersPassThrough) {
    // The -1 has to survive the widening to the pointer-sized result with its sign, and must not
    // be reduced to a yes or no.
    char text[] = "sendVstEvents";
    EXPECT_EQ(dispatch(effCanDo, 0, 0, text), -1);
}

TEST_F(HostLayer, OfflineRunIsCalledOnlyWithTasks) {
    std::vector<VstOfflineTask> tasks(2);
    EXPECT_EQ(dispatch(effOfflineRun, 0, 2, nullptr), 0);
    EXPECT_EQ(dispatch(effOfflineRun, 0, 0, tasks.data()), 0);
    EXPECT_EQ(dispatch(effOfflineRun, 0, -1, tasks.data()), 0);
    // The low 32 bits of this count are 2, which matches the array, so a dispatcher that narrowed
    // the value before testing it would run. The run counter must still be 0 after the four
    // refused calls.
    EXPECT_EQ(dispatch(effOfflineRun, 0, static_cast<VstIntPtr>(std::int64_t{1} << 32) + 2, tasks.data()), 0);
    EXPECT_EQ(probe->runs, 0);
    // This valid call is the counterpart that shows the refusals above came from their arguments.
    EXPECT_EQ(dispatch(effOfflineRun, 0, 2, tasks.data()), 1);
    EXPECT_EQ(probe->runs, 1);
}

TEST_F(HostLayer, EditorOpcodes) {
    EXPECT_EQ(effect->flags & effFlagsHasEditor, 0);
    ERect* rect = nullptr;
    EXPECT_EQ(dispatch(effEditGetRect, 0, 0, &rect), 0) << "no editor yet";

    auto made = std::make_unique<ProbeEditor>(probe);
    // The plain pointer is taken before the move, which leaves the unique_ptr empty. It stays
    // usable because the effect keeps the editor alive until it is closed.
    ProbeEditor* editor = made.get();
    probe->setEditor(std::move(made));
    EXPECT_NE(effect->flags & effFlagsHasEditor, 0);

    EXPECT_EQ(dispatch(effEditGetRect, 0, 0, &rect), 1);
    EXPECT_EQ(rect, &editor->area);
    EXPECT_EQ(dispatch(effEditGetRect, 0, 0, nullptr), 0);

    // Only the address of this variable matters, as a stand-alone handle that the probe editor
    // stores and never opens as a window.
    int window = 0;
    EXPECT_EQ(dispatch(effEditOpen, 0, 0, nullptr), 0) << "no parent window";
    EXPECT_EQ(editor->parent(), nullptr);
    EXPECT_EQ(dispatch(effEditOpen, 0, 0, &window), 1);
    EXPECT_EQ(editor->parent(), &window);

    // postUpdate leaves a request that the next idle call carries out and clears, so the first
    // effEditIdle updates once and the second finds nothing to do.
    editor->postUpdate();
    dispatch(effEditIdle);
    dispatch(effEditIdle);
    EXPECT_EQ(editor->updates, 1) << "one update per postUpdate";

    dispatch(effEditClose);
    EXPECT_EQ(editor->parent(), nullptr);
}

// One call has to reach both sides: the effect's own setParameter, seen in the stored list, and
// the host, which gets the parameter index as index and the value in the float argument.
TEST_F(HostLayer, SetParameterAutomatedStoresThenTellsTheHost) {
    probe->setParameterAutomated(1, 0.25f);
    ASSERT_EQ(probe->stored.size(), 1u);
    EXPECT_EQ(probe->stored[0].first, 1);
    EXPECT_EQ(probe->stored[0].second, 0.25f);
    const auto automated = host.callsWith(audioMasterAutomate);
    ASSERT_EQ(automated.size(), 1u);
    EXPECT_EQ(automated[0].effect, effect);
    EXPECT_EQ(automated[0].index, 1);
    EXPECT_EQ(automated[0].opt, 0.25f);
}

TEST_F(HostLayer, HostServicesPlaceTheirArgumentsAsTheInterfaceDoes) {
    std::vector<VstAudioFile> files(2);
    VstOfflineTask task{};
    host.version = 2400;
    EXPECT_EQ(probe->getMasterVersion(), 2400);
    // The second argument arrives at the host as value and the third as index. They differ, 2 and
    // 1, so a swap would be noticed.
    EXPECT_TRUE(probe->offlineStart(files.data(), 2, 1));
    probe->offlineRead(&task, kVstOfflineAudio, true);
    probe->offlineRead(nullptr, kVstOfflineQueryFiles, true);
    probe->offlineRead(&task, kVstOfflineAudio, false);
    probe->offlineWrite(&task, kVstOfflineAudio);

    struct Expected {
        VstInt32 opcode;
        VstInt32 index;
        VstIntPtr value;
        void* ptr;
    };
    // The rows follow the order of the calls above, so a new call needs its row at the same place.
    // For reads the index carries the final flag, 1 or 0, and the value carries the option.
    const Expected expected[] = {
        {audioMasterVersion, 0, 0, nullptr},
        {audioMasterOfflineStart, 1, 2, files.data()},
        {audioMasterOfflineRead, 1, kVstOfflineAudio, &task},
        {audioMasterOfflineRead, 1, kVstOfflineQueryFiles, nullptr},
        {audioMasterOfflineRead, 0, kVstOfflineAudio, &task},
        {audioMasterOfflineWrite, 0, kVstOfflineAudio, &task},
    };
    ASSERT_EQ(host.calls.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const HostCall& call = host.calls[i];
        EXPECT_EQ(call.effect, effect) << "call " << i;
        EXPECT_EQ(call.opcode, expected[i].opcode) << "call " << i;
        EXPECT_EQ(call.index, expected[i].index) << "call " << i;
        EXPECT_EQ(call.value, expected[i].value) << "call " << i;
        EXPECT_EQ(call.ptr, expected[i].ptr) << "call " << i;
        EXPECT_EQ(call.opt, 0.0f) << "call " << i;
    }
    // The host's answer 0 (read and write are not handled by the test host) is false.
    EXPECT_FALSE(probe->offlineRead(&task, kVstOfflineAudio, true));
}

TEST(HostLayerWithoutCallback, EveryHostServiceAnswersFalse) {
    // This probe lives on the stack, so it must not be closed through effClose, which would delete
    // it. Its destructor runs at the end of the test.
    ProbeEffect probe(nullptr);
    std::vector<VstAudioFile> files(1);
    VstOfflineTask task{};
    EXPECT_EQ(probe.getMasterVersion(), 0);
    EXPECT_FALSE(probe.offlineStart(files.data(), 1, 1));
    EXPECT_FALSE(probe.offlineRead(&task, kVstOfflineAudio, true));
    EXPECT_FALSE(probe.offlineWrite(&task, kVstOfflineAudio));
    EXPECT_EQ(probe.callHost(audioMasterIdle, 0, 0, nullptr, 0.0f), 0);
    EXPECT_NO_THROW(probe.setParameterAutomated(0, 1.0f));
}

// The effect built without a host: the offline notification cannot reach one and says so.
TEST(HostLayerWithoutCallback, DenoiseEffectNotifyAnswersFalse) {
    DenoiseEffect effect(nullptr);
    for (float mode : {0.0f, 1.0f}) {
        effect.setParameter(kReplaceInput, mode);
        std::vector<VstAudioFile> files(1);
        EXPECT_FALSE(effect.offlineNotify(files.data(), 1, true)) << "mode " << mode;
    }
}

// Direct calls of the set-up with missing arrays, as the dispatcher never passes them.
TEST(DenoiseEffectDirect, MissingFilesOrTasksAnswerFalse) {
    TestHost host;
    // A host call made while the constructor runs comes before the reserved field can be filled
    // in, so creating() names the host for that time. It is cleared straight afterwards, and the
    // field takes over.
    TestHost::creating() = &host;
    DenoiseEffect effect(&TestHost::callback);
    TestHost::creating() = nullptr;
    effect.getAeffect()->resvd1 = reinterpret_cast<VstIntPtr>(&host);
    // A null array with a count of 1 and a real array with a count of 0 test the two conditions
    // separately. Both must be refused before the host is asked to start anything, as the check on
    // the recorded calls confirms.
    EXPECT_FALSE(effect.offlineNotify(nullptr, 1, true));
    std::vector<VstAudioFile> files(1);
    EXPECT_FALSE(effect.offlineNotify(files.data(), 0, true));
    EXPECT_TRUE(host.callsWith(audioMasterOfflineStart).empty());
    for (float mode : {0.0f, 1.0f}) {
        effect.setParameter(kReplaceInput, mode);
        EXPECT_FALSE(effect.offlinePrepare(nullptr, 2)) << "mode " << mode;
        std::vector<VstOfflineTask> tasks(1);
        EXPECT_FALSE(effect.offlinePrepare(tasks.data(), 0)) << "mode " << mode;
    }
    // The loop ended with the mode at 1, so it is set back to 0 before the single-task case.
    effect.setParameter(kReplaceInput, 0.0f);
    std::vector<VstOfflineTask> one(1);
    EXPECT_FALSE(effect.offlinePrepare(one.data(), 1));
    // The vector zero-initialises its tasks, so the first byte of the name was 0 before the call
    // and any text written there would have changed it.
    EXPECT_EQ(one[0].processName[0], 0) << "nothing written with a single task in new-file mode";
}

}  // namespace
