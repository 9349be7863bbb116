/*
 * The effect as a host sees it, through the built library's exported entry and its descriptor:
 * creation under both entry names, the descriptor's fields, the five parameters, the program, the
 * texts (names, labels, display, effect/vendor/product), the capability answers, and how the
 * dispatcher treats what it does not know (unknown opcodes, null pointers, indices out of range,
 * texts longer than the host buffer).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_harness.h"

namespace {

using hushmark_test::CanaryBuffer;
using hushmark_test::createEffect;
using hushmark_test::EffectFixture;
using hushmark_test::HostCall;
using hushmark_test::PluginLibrary;
using hushmark_test::TestHost;

// Capacities of the host buffers, terminating zero included: the parameter texts get 32 bytes
// (hosts give 65 to 256), the program name its 24-byte field, the effect name 32, vendor and
// product 64.
constexpr std::size_t kParameterText = 32;
// The capacity counts the terminator, so 24 leaves 23 usable characters. The program-name test
// passes this number straight to firstChangedFrom, because the first byte outside the field has
// index 24.
constexpr std::size_t kProgramName = 24;
constexpr std::size_t kEffectName = 32;
constexpr std::size_t kVendorText = 64;

// ---- Entry and descriptor ----

class EntryName : public ::testing::TestWithParam<const char*> {};

// The parameter is the exported symbol's name, and both names must lead to the same descriptor.
// The library handle and the entry are asserted first, so a failed load or a missing export is
// reported as such and not as a null effect.
TEST_P(EntryName, CreatesAnEffectWithTheDescriptorHostsExpect) {
    ASSERT_NE(PluginLibrary::instance().handle(), nullptr) << PluginLibrary::instance().error();
    ASSERT_NE(PluginLibrary::instance().entry(GetParam()), nullptr) << "entry not exported: " << GetParam();
    TestHost host;
    AEffect* effect = createEffect(host, GetParam());
    ASSERT_NE(effect, nullptr);

    EXPECT_EQ(effect->magic, 0x56737450);
    EXPECT_EQ(effect->uniqueID, 1514490992);  // 'ZELp'
    EXPECT_EQ(effect->numPrograms, 1);
    EXPECT_EQ(effect->numParams, 5);
    EXPECT_EQ(effect->numInputs, 1);
    EXPECT_EQ(effect->numOutputs, 2);
    EXPECT_EQ(effect->version, 1);
    EXPECT_EQ(effect->flags & effFlagsHasEditor, 0) << "no editor window on this platform";
    EXPECT_EQ(effect->ioRatio, 1.0f);
    // Hosts call through these pointers directly, so each one must be filled in. The
    // double-precision entry is the exception and must stay null, as the effect offers processing
    // in single precision alone.
    EXPECT_NE(effect->dispatcher, nullptr);
    EXPECT_NE(effect->process, nullptr);
    EXPECT_NE(effect->processReplacing, nullptr);
    EXPECT_NE(effect->setParameter, nullptr);
    EXPECT_NE(effect->getParameter, nullptr);
    EXPECT_EQ(effect->processDoubleReplacing, nullptr);
    // The reserved fields must start at zero. The loop takes sizeof as its element count, which is
    // right as long as future is an array of one-byte elements.
    EXPECT_EQ(effect->resvd2, 0);
    for (std::size_t i = 0; i < sizeof effect->future; ++i) {
        EXPECT_EQ(effect->future[i], 0) << "future byte " << i;
    }

    // The only host call during creation is the version query, asked with no effect.
    ASSERT_EQ(host.calls.size(), 1u);
    // Reading element 0 is allowed because the assertion before it stops the test unless exactly
    // one call was recorded.
    const HostCall& query = host.calls[0];
    EXPECT_EQ(query.effect, nullptr);
    EXPECT_EQ(query.opcode, audioMasterVersion);
    EXPECT_EQ(query.index, 0);
    EXPECT_EQ(query.value, 0);
    EXPECT_EQ(query.ptr, nullptr);
    EXPECT_EQ(query.opt, 0.0f);

    // The effect was made without a fixture, so the test has to close it. effClose deletes the
    // object, so the descriptor must not be used after this call.
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(BothNames, EntryName, ::testing::Values("VSTPluginMain", "main"));

// A host that answers 0 to the version query is refused. The test sets the answer before creation,
// since the query is made while the entry function runs and a later change would have no
// influence.
TEST(Entry, HostAnsweringVersionZeroGetsNull) {
    ASSERT_NE(PluginLibrary::instance().handle(), nullptr) << PluginLibrary::instance().error();
    for (const char* name : {"VSTPluginMain", "main"}) {
        TestHost host;
        host.version = 0;
        EXPECT_EQ(createEffect(host, name), nullptr) << name;
        // Nothing was made: the version query was the only call.
        EXPECT_EQ(host.calls.size(), 1u) << name;
    }
}

TEST(Entry, NullCallbackGetsNull) {
    ASSERT_NE(PluginLibrary::instance().handle(), nullptr) << PluginLibrary::instance().error();
    for (const char* name : {"VSTPluginMain", "main"}) {
        // The entry function is called directly here, without createEffect, because the case under
        // test is the absence of a host callback. The function has to test the pointer before its
        // version query, which goes through that callback.
        EXPECT_EQ(PluginLibrary::instance().entry(name)(nullptr), nullptr) << name;
    }
}

// The library exports its entry and nothing of its inner layers, which therefore cannot clash
// with another copy of them in the same host.
TEST(Entry, InnerFunctionsAreNotExported) {
    // dlsym finds symbols by their linker names, hence the mangled C++ spellings with the
    // parameter types encoded in them. A name that does not exist gives null as well, so the
    // strings have to follow any change to the signatures they stand for.
    void* library = PluginLibrary::instance().handle();
    ASSERT_NE(library, nullptr) << PluginLibrary::instance().error();
    for (const char* symbol : {"_Z13vstStringCopyPcPKcm", "_ZN11AudioEffect12float2stringEfPc",
                               "_ZN13DenoiseEffectC1EPFlP7AEffectiilPvfE"}) {
        EXPECT_EQ(dlsym(library, symbol), nullptr) << symbol;
    }
}

// Two effects live in one process, so parameter values must belong to the instance and not to the
// library. Parameter 0 becomes 12 in the first while the second keeps its fresh 5. The second is
// read again after the first is closed, which shows that deleting one instance leaves the other
// working.
TEST(Entry, InstancesAreIndependent) {
    TestHost firstHost;
    TestHost secondHost;
    AEffect* first = createEffect(firstHost);
    AEffect* second = createEffect(secondHost);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    first->setParameter(first, 0, 12.0f);
    EXPECT_EQ(first->getParameter(first, 0), 12.0f);
    EXPECT_EQ(second->getParameter(second, 0), 5.0f);
    first->dispatcher(first, effClose, 0, 0, nullptr, 0.0f);
    EXPECT_EQ(second->getParameter(second, 0), 5.0f);
    second->dispatcher(second, effClose, 0, 0, nullptr, 0.0f);
}

// Every descriptor function is called with a null effect and has to return before it looks for the
// object behind it. The vendor version is a telling query, since a real effect answers 1000 and a
// 0 can therefore only come from the null check.
TEST(Entry, DescriptorCallsWithoutAnEffectAnswerNeutral) {
    TestHost host;
    AEffect* effect = createEffect(host);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->dispatcher(nullptr, effGetVendorVersion, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(effect->getParameter(nullptr, 0), 0.0f);
    effect->setParameter(nullptr, 0, 1.0f);
    // The buffers are null while the count is 16, so both functions must leave before they touch a
    // sample.
    effect->process(nullptr, nullptr, nullptr, 16);
    effect->processReplacing(nullptr, nullptr, nullptr, 16);
    // The value 1 given with the null effect must not have landed in the existing instance, whose
    // parameter 0 still holds its fresh 5.
    EXPECT_EQ(effect->getParameter(effect, 0), 5.0f);
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

// ---- Parameters ----

class Effect : public EffectFixture {};

struct ParameterCase {
    VstInt32 index;
    float fresh;
    const char* name;
    const char* freshDisplay;
};

// This table is also the baseline for other tests: after an operation that should change nothing,
// they compare each parameter with its fresh value here. The displays fill eight characters, so
// 4800 has four digits, the point and three decimals, while 96000 has room for two.
const ParameterCase kParameters[] = {
    {0, 5.0f, "Detection Threshold", "5.000000"},
    {1, 96000.0f, "Frame Length", "96000.00"},
    {2, 4800.0f, "Segment Length", "4800.000"},
    {3, 1600.0f, "Segment Overlap", "1600.000"},
    {4, 0.0f, "Replace input file", "0.000000"},
};

// The fixture already brings the googletest base class, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class FreshParameter : public EffectFixture, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(FreshParameter, ValueNameLabelAndDisplay) {
    const ParameterCase& c = GetParam();
    EXPECT_EQ(getParameter(c.index), c.fresh);

    CanaryBuffer name;
    // The parameter texts are delivered through the pointer while the answer stays 0. That differs
    // from the effect, vendor and product texts, which must answer 1.
    EXPECT_EQ(dispatch(effGetParamName, c.index, 0, name.data()), 0);
    EXPECT_EQ(name.text(), c.name);

    // The label is the name, not a unit.
    CanaryBuffer label;
    EXPECT_EQ(dispatch(effGetParamLabel, c.index, 0, label.data()), 0);
    EXPECT_EQ(label.text(), c.name);

    CanaryBuffer display;
    EXPECT_EQ(dispatch(effGetParamDisplay, c.index, 0, display.data()), 0);
    EXPECT_EQ(display.text(), c.freshDisplay);
}

// The generator names the cases Index0 to Index4 after the parameter index. Googletest needs these
// suffixes to be unique and made of letters, digits or underscores, so two rows with the same
// index would clash.
INSTANTIATE_TEST_SUITE_P(AllFive, FreshParameter, ::testing::ValuesIn(kParameters),
                         [](const auto& info) { return "Index" + std::to_string(info.param.index); });

struct StoredValueCase {
    VstInt32 index;
    float value;
};

class StoredValue : public EffectFixture, public ::testing::WithParamInterface<StoredValueCase> {};

// Values are stored as given: no normalisation, no rounding, no range test.
TEST_P(StoredValue, ComesBackBitForBitAndTouchesNoOtherParameter) {
    // The bytes are compared because float equality would mislead for two of the cases: -0.0
    // equals 0.0, so a lost sign would go unnoticed, and NaN differs from itself, so a correct
    // result would fail.
    const StoredValueCase& c = GetParam();
    setParameter(c.index, c.value);
    const float back = getParameter(c.index);
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << "index " << c.index << " got " << back;
    // Storing one value must leave the other four at their fresh numbers, which catches a write to
    // the wrong slot and any coupling between the lengths.
    for (const ParameterCase& other : kParameters) {
        if (other.index != c.index) {
            EXPECT_EQ(getParameter(other.index), other.fresh) << "index " << other.index;
        }
    }
}

// The values include ones that would make no sense as settings, such as a negative threshold, an
// infinite frame length and 0.7 for the on/off parameter. The setter must take them as they are,
// so any check of their meaning belongs where they are used.
INSTANTIATE_TEST_SUITE_P(
    RawNumbers, StoredValue,
    ::testing::Values(StoredValueCase{1, 2.5f}, StoredValueCase{0, -3.25f}, StoredValueCase{0, 0.1f},
                      StoredValueCase{2, 1.0e30f}, StoredValueCase{3, -0.0f}, StoredValueCase{4, 1.0f},
                      StoredValueCase{4, 0.7f}, StoredValueCase{1, std::numeric_limits<float>::infinity()},
                      StoredValueCase{2, std::numeric_limits<float>::quiet_NaN()}));

// Valid indices run from 0 to 4, so 5 and -1 are the nearest misses on either side. The extremes
// catch an index test that overflows or looks at one end only. The stored 1.0 is non-zero, so a
// value that did get kept would show in the read.
TEST_F(Effect, UnknownParameterIndicesReadZeroAndStoreNothing) {
    for (VstInt32 index : {5, 6, -1, 1000, std::numeric_limits<VstInt32>::max(), std::numeric_limits<VstInt32>::min()}) {
        setParameter(index, 1.0f);
        EXPECT_EQ(getParameter(index), 0.0f) << "index " << index;
    }
    // A write through a bad index could also land in a neighbouring field, so the five real
    // parameters are checked as well.
    for (const ParameterCase& c : kParameters) EXPECT_EQ(getParameter(c.index), c.fresh) << "index " << c.index;
}

TEST_F(Effect, UnknownParameterIndicesLeaveTheHostBufferUntouched) {
    for (VstInt32 opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay}) {
        for (VstInt32 index : {5, -1, 1000, std::numeric_limits<VstInt32>::min()}) {
            // Each combination gets a new buffer, so a byte written for one opcode and index
            // cannot be blamed on a later one.
            CanaryBuffer buffer;
            EXPECT_EQ(dispatch(opcode, index, 0, buffer.data()), 0) << "opcode " << opcode << " index " << index;
            EXPECT_TRUE(buffer.untouched()) << "opcode " << opcode << " index " << index;
        }
    }
}

struct DisplayCase {
    VstInt32 index;
    float value;
    const char* text;
};

class Display : public EffectFixture, public ::testing::WithParamInterface<DisplayCase> {};

// Sign, integer digits, point and as many fraction digits as fit in eight characters.
TEST_P(Display, ShowsTheStoredNumberInEightCharacters) {
    const DisplayCase& c = GetParam();
    setParameter(c.index, c.value);
    CanaryBuffer display;
    // The return value is not looked at here, as the fresh-parameter test already covers it.
    dispatch(effGetParamDisplay, c.index, 0, display.data());
    EXPECT_EQ(display.text(), c.text) << "value " << c.value;
    EXPECT_LE(display.text().size(), 8u);
}

// The sign and the point use up places too: -5 becomes "-5.00000" with five decimals, where 5
// shows six. 1234567 takes seven places, and since no decimal would fit after a point, the point
// is left out. 12345678 and -1234567 fill all eight.
INSTANTIATE_TEST_SUITE_P(Numbers, Display,
                         ::testing::Values(DisplayCase{1, 96000.0f, "96000.00"}, DisplayCase{1, 2.5f, "2.500000"},
                                           DisplayCase{0, -5.0f, "-5.00000"}, DisplayCase{0, 12.75f, "12.75000"},
                                           DisplayCase{1, 1234567.0f, "1234567"},
                                           DisplayCase{1, 12345678.0f, "12345678"},
                                           DisplayCase{0, -1234567.0f, "-1234567"},
                                           DisplayCase{4, 1.0f, "1.000000"}));

// ---- Program ----

TEST_F(Effect, FreshProgramIsInit) {
    EXPECT_EQ(dispatch(effGetProgram), 0);
    CanaryBuffer name;
    dispatch(effGetProgramName, 0, 0, name.data());
    EXPECT_EQ(name.text(), "Init");
}

TEST_F(Effect, SwitchingToTheOnlyProgramKeepsTheValues) {
    setParameter(0, 9.0f);
    setParameter(4, 1.0f);
    // The program number travels in the value argument, and the index stays 0. The two parameters
    // hold numbers other than their fresh 5 and 0, so a program switch that reloaded defaults
    // would be seen.
    dispatch(effSetProgram, 0, 0);
    EXPECT_EQ(getParameter(0), 9.0f);
    EXPECT_EQ(getParameter(4), 1.0f);
    EXPECT_EQ(dispatch(effGetProgram), 0);
}

TEST_F(Effect, ProgramNumbersOutsideTheOneProgramAreIgnored) {
    // 2048 differs from the fresh 4800, so a reset set off by a bad program number would show in
    // the loop below. The range test has to be made on the full pointer-sized value, before any
    // narrowing to 32 bits.
    setParameter(2, 2048.0f);
    const VstIntPtr outside[] = {1, 2, -1, std::numeric_limits<VstInt32>::max(),
                                 // Pointer-sized numbers that would truncate to program 0.
                                 static_cast<VstIntPtr>(std::int64_t{1} << 32),
                                 static_cast<VstIntPtr>(-(std::int64_t{1} << 32))};
    for (VstIntPtr program : outside) {
        EXPECT_EQ(dispatch(effSetProgram, 0, program), 0) << "program " << program;
        EXPECT_EQ(dispatch(effGetProgram), 0) << "program " << program;
        EXPECT_EQ(getParameter(2), 2048.0f) << "program " << program;
    }
}

struct ProgramNameCase {
    std::string given;
    std::string stored;
};

// Googletest calls this function to describe a case in its messages. The length is printed too,
// because runs of the same letter such as 23 and 24 times 'n' are hard to tell apart by eye.
void PrintTo(const ProgramNameCase& c, std::ostream* os) { *os << "\"" << c.given << "\" (" << c.given.size() << ")"; }

class ProgramName : public EffectFixture, public ::testing::WithParamInterface<ProgramNameCase> {};

// The name field holds 23 characters and its terminator: longer names are cut there.
TEST_P(ProgramName, IsStoredWithinTwentyThreeCharacters) {
    const ProgramNameCase& c = GetParam();
    // The text is copied into a writable array because dispatch takes a non-const pointer. The
    // zero is added by hand, since the iterators of a std::string cover its characters without the
    // terminator.
    std::vector<char> text(c.given.begin(), c.given.end());
    text.push_back(0);
    dispatch(effSetProgramName, 0, 0, text.data());
    CanaryBuffer name;
    dispatch(effGetProgramName, 0, 0, name.data());
    EXPECT_EQ(name.text(), c.stored);
    // With 300 characters given, 23 are kept and the terminator goes to index 23, so nothing from
    // index 24 on may have changed. firstChangedFrom returning the buffer's size means that no
    // such byte was found.
    EXPECT_EQ(name.firstChangedFrom(kProgramName), name.size()) << "wrote past the 24-byte program name";
}

// Lengths 23 and 24 lie on either side of the limit, and both come back as 23 characters. The
// sentence is cut after "fade in", its 23rd character. The empty name must replace the fresh
// "Init" and not be taken for a missing one.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ProgramName,
    ::testing::Values(ProgramNameCase{"Denoise", "Denoise"}, ProgramNameCase{"", ""},
                      ProgramNameCase{std::string(23, 'n'), std::string(23, 'n')},
                      ProgramNameCase{std::string(24, 'n'), std::string(23, 'n')},
                      ProgramNameCase{"Tape hiss, slow fade in and out", "Tape hiss, slow fade in"},
                      ProgramNameCase{std::string(300, 'x'), std::string(23, 'x')}));

// The host's text is read no further than the field can hold: an unterminated 23-character
// buffer is enough (an over-read shows under the address sanitizer).
TEST_F(Effect, ProgramNameIsReadBounded) {
    // The block is exactly as long as the permitted read, so looking for a terminator at index 23
    // would already leave the allocation. The getter must still return a terminated text, which
    // means that the effect supplies the zero itself.
    auto text = std::make_unique<char[]>(23);
    std::memset(text.get(), 'q', 23);
    dispatch(effSetProgramName, 0, 0, text.get());
    CanaryBuffer name;
    dispatch(effGetProgramName, 0, 0, name.data());
    EXPECT_EQ(name.text(), std::string(23, 'q'));
}

// ---- Capabilities and identity ----

struct CanDoCase {
    std::string text;
    VstIntPtr answer;
};

void PrintTo(const CanDoCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.answer; }

class CanDo : public EffectFixture, public ::testing::WithParamInterface<CanDoCase> {};

TEST_P(CanDo, AnswersOfflineAndNoRealTimeInAnyCase) {
    const CanDoCase& c = GetParam();
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back(0);
    EXPECT_EQ(dispatch(effCanDo, 0, 0, text.data()), c.answer) << "\"" << c.text << "\"";
}

// The near misses require a comparison of whole words without regard to case: "offlin" fails a
// match by prefix, while "offlinex", "offline " and the word followed by 200 letters fail a match
// that stops at the end of the known word.
INSTANTIATE_TEST_SUITE_P(
    Texts, CanDo,
    ::testing::Values(CanDoCase{"offline", 1}, CanDoCase{"OFFLINE", 1}, CanDoCase{"Offline", 1},
                      CanDoCase{"noRealTime", 1}, CanDoCase{"norealtime", 1}, CanDoCase{"NOREALTIME", 1},
                      CanDoCase{"receiveVstEvents", 0}, CanDoCase{"receiveVstMidiEvent", 0},
                      CanDoCase{"offlin", 0}, CanDoCase{"offlinex", 0}, CanDoCase{"offline ", 0},
                      CanDoCase{"", 0}, CanDoCase{"offline" + std::string(200, 'z'), 0}));

struct TextQueryCase {
    VstInt32 opcode;
    const char* text;
    std::size_t capacity;
};

void PrintTo(const TextQueryCase& c, std::ostream* os) { *os << "opcode " << c.opcode; }

class TextQuery : public EffectFixture, public ::testing::WithParamInterface<TextQueryCase> {};

// Hosts keep these texts only when the answer is exactly 1.
TEST_P(TextQuery, WritesTheTextAndAnswersOne) {
    const TextQueryCase& c = GetParam();
    CanaryBuffer buffer;
    EXPECT_EQ(dispatch(c.opcode, 0, 0, buffer.data()), 1) << "opcode " << c.opcode;
    EXPECT_EQ(buffer.text(), c.text) << "opcode " << c.opcode;
    // This looks from the capacity onwards only. That nothing follows the terminator inside the
    // capacity is left to TextsStayWithinTheirBuffers.
    EXPECT_EQ(buffer.firstChangedFrom(c.capacity), buffer.size()) << "opcode " << c.opcode;
}

INSTANTIATE_TEST_SUITE_P(Identity, TextQuery,
                         ::testing::Values(TextQueryCase{effGetEffectName, "Hushmark", kEffectName},
                                           TextQueryCase{effGetVendorString, "Hushmark Audio", kVendorText},
                                           TextQueryCase{effGetProductString, "Hushmark", kVendorText}));

// These answers come back as the return value, with no buffer involved. The null-effect test
// relies on the vendor version being non-zero, so a change to 0 would make that check meaningless.
TEST_F(Effect, NumberQueries) {
    EXPECT_EQ(dispatch(effGetVendorVersion), 1000);
    EXPECT_EQ(dispatch(effGetPlugCategory), kPlugCategOfflineProcess);
    EXPECT_EQ(dispatch(effGetVstVersion), 2300);
}

// ---- What the dispatcher does not know ----

// Every text the effect writes stays within its buffer's capacity; the rest of the host's buffer
// keeps the canary.
TEST_F(Effect, TextsStayWithinTheirBuffers) {
    struct Query {
        VstInt32 opcode;
        VstInt32 index;
        std::size_t capacity;
    };
    const Query queries[] = {
        {effGetProgramName, 0, kProgramName}, {effGetParamName, 4, kParameterText},
        {effGetParamLabel, 0, kParameterText}, {effGetParamDisplay, 1, kParameterText},
        {effGetEffectName, 0, kEffectName},   {effGetVendorString, 0, kVendorText},
        {effGetProductString, 0, kVendorText},
    };
    // The 200 letters push the stored program name to its longest form. The query below then meets
    // the tightest case, a text of 23 characters in a field of 24.
    std::vector<char> longName(200, 'L');
    longName.push_back(0);
    dispatch(effSetProgramName, 0, 0, longName.data());
    for (const Query& q : queries) {
        CanaryBuffer buffer;
        dispatch(q.opcode, q.index, 0, buffer.data());
        const std::size_t length = buffer.text().size();
        // The comparison is strict because the terminator needs a place as well: 23 is below 24
        // and passes, while a length of 24 would leave no room for the zero.
        EXPECT_LT(length, q.capacity) << "opcode " << q.opcode << ": text not terminated within its capacity";
        // The search starts right after the terminator, not at the capacity, so filling up the
        // rest of the field counts as a failure too.
        EXPECT_EQ(buffer.firstChangedFrom(length + 1), buffer.size())
            << "opcode " << q.opcode << " wrote past its terminator at byte " << buffer.firstChangedFrom(length + 1);
    }
}

TEST_F(Effect, NullPointersAnswerZero) {
    // The value is 1 so that the offline opcodes are told of one file or task while the array is
    // null. With a count of 0 they could answer 0 for that reason and the null check would stay
    // untested.
    const VstInt32 opcodes[] = {effSetProgramName,  effGetProgramName,  effGetParamLabel,  effGetParamDisplay,
                                effGetParamName,    effEditGetRect,     effEditOpen,       effOfflineNotify,
                                effOfflinePrepare,  effOfflineRun,      effGetEffectName,  effGetVendorString,
                                effGetProductString, effCanDo,          effGetChunk,       effSetChunk,
                                effString2Parameter, effGetProgramNameIndexed, effShellGetNextPlugin};
    for (VstInt32 opcode : opcodes) {
        EXPECT_EQ(dispatch(opcode, 0, 1, nullptr), 0) << "opcode " << opcode;
    }
    for (const ParameterCase& c : kParameters) EXPECT_EQ(getParameter(c.index), c.fresh) << "index " << c.index;
}

TEST_F(Effect, UnknownOpcodesAnswerZeroAndWriteNothing) {
    // Opcodes the effect does not answer, including the editor's without an editor and numbers
    // beyond the interface.
    const VstInt32 opcodes[] = {9,  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                32, 33, 34, 36, 37, 41, 42, 43, 44, 46, 50, 52, 53, 54, 55, 56, 57, 59, 60, 61,
                                62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 1000,
                                -1, std::numeric_limits<VstInt32>::min(), std::numeric_limits<VstInt32>::max()};
    // The buffer passed is a real one, so a stray write shows up as a changed byte and not as a
    // crash. Numbers left out of the list may have an answer of their own. An opcode that starts
    // to write or to answer non-zero has to be taken out of it.
    for (VstInt32 opcode : opcodes) {
        CanaryBuffer buffer;
        EXPECT_EQ(dispatch(opcode, 0, 0, buffer.data()), 0) << "opcode " << opcode;
        EXPECT_TRUE(buffer.untouched()) << "opcode " << opcode << " wrote byte " << buffer.firstChangedFrom(0);
    }
    for (const ParameterCase& c : kParameters) EXPECT_EQ(getParameter(c.index), c.fresh) << "index " << c.index;
}

// Carla and Audacity talk to the effect before effOpen; everything works from creation on.
TEST_F(Effect, AcceptsCallsBeforeOpen) {
    EXPECT_EQ(dispatch(effIdentify), 0);
    // The sample rate goes in the float argument and the block size in the value argument, while
    // the combined opcode two lines on carries both at once.
    EXPECT_EQ(dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f), 0);
    EXPECT_EQ(dispatch(effSetBlockSize, 0, 512), 0);
    EXPECT_EQ(dispatch(effSetBlockSizeAndSampleRate, 0, 512, nullptr, 48000.0f), 0);
    EXPECT_EQ(dispatch(effSetProcessPrecision, 0, 0), 0);
    EXPECT_EQ(dispatch(effGetPlugCategory), kPlugCategOfflineProcess);
    CanaryBuffer name;
    EXPECT_EQ(dispatch(effGetEffectName, 0, 0, name.data()), 1);
    EXPECT_EQ(name.text(), "Hushmark");
    EXPECT_EQ(dispatch(effOpen), 0);
    EXPECT_EQ(dispatch(effMainsChanged, 0, 1), 0);
    EXPECT_EQ(dispatch(effMainsChanged, 0, 0), 0);
    // The frame length keeps its fresh 96000 after the rate was set to 48000 and the block size to
    // 512, so the parameter does not follow the host's audio settings.
    EXPECT_EQ(getParameter(1), 96000.0f);
}

// The descriptor's reserved fields are the host's: the effect never writes them.
TEST_F(Effect, LeavesTheHostFieldsAlone) {
    // The field starts at 0, so a mark of its own is needed to notice a write that sets it back to
    // zero. The other reserved field is only read here and compared later with what it held
    // before.
    effect->resvd2 = 0x5151;
    const VstIntPtr ours = effect->resvd1;
    setParameter(0, 3.0f);
    CanaryBuffer buffer;
    dispatch(effGetParamDisplay, 0, 0, buffer.data());
    dispatch(effOpen);
    dispatch(effSetSampleRate, 0, 0, nullptr, 44100.0f);
    EXPECT_EQ(effect->resvd1, ours);
    EXPECT_EQ(effect->resvd2, 0x5151);
}

}  // namespace
