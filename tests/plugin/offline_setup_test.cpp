/*
 * The offline set-up as a host drives it through the dispatcher: effOfflineNotify marks the first
 * file's flags and asks the host for one new file or none, effOfflinePrepare names the process and
 * gives the output the source's rate and channels. Every "Replace input file" value is tried
 * (0 and 1, values that truncate to them, and values that mean neither), and every task is
 * compared byte for byte with what it should be, so that a stray write shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_harness.h"

namespace {

using hushmark_test::EffectFixture;
using hushmark_test::HostCall;

// Equals 0x3401, one bit more than kReplaceBits at 0x3400, so bit 0x1 is what tells the two modes
// apart. The bits are added to those the host set: 0x6 becomes 0x3407.
constexpr VstInt32 kNewFileBits = 0x400 | 0x1000 | 0x2000 | 0x1;
constexpr VstInt32 kReplaceBits = 0x400 | 0x1000 | 0x2000;
// Non-zero, so a stray zero shows as clearly as a stray value, and a field that was skipped keeps
// the pattern.
constexpr unsigned char kCanary = 0xA5;

class OfflineSetup : public EffectFixture {
protected:
    // Index 4 has to stay in step with the plug-in's parameter order, or the tests would switch
    // some other setting.
    void setReplaceInput(float value) { setParameter(4, value); }

    // Each record is filled whole before its flags are set, which lets the tests compare complete
    // records with memcmp. Members other than flags hold no usable values.
    std::vector<VstAudioFile> files(std::size_t count, VstInt32 flags) {
        std::vector<VstAudioFile> result(count);
        for (VstAudioFile& file : result) {
            std::memset(&file, kCanary, sizeof file);
            file.flags = flags;
        }
        return result;
    }

    // The index carries the start flag, the value the file count and the pointer the vector's own
    // storage, so flag changes show up in the caller's list.
    VstIntPtr notify(std::vector<VstAudioFile>& files, bool start) {
        return dispatch(effOfflineNotify, start ? 1 : 0, static_cast<VstIntPtr>(files.size()), files.data());
    }

    // Tasks filled with the canary, then given a source rate and channel count.
    static std::vector<VstOfflineTask> tasks(std::size_t count, double rate, VstInt32 channels) {
        std::vector<VstOfflineTask> result(count);
        for (VstOfflineTask& task : result) {
            std::memset(&task, kCanary, sizeof task);
            // Set after the fill, which would otherwise overwrite them. The destination rate and
            // channels keep the canary, so a correct value found there must have been written by
            // the call.
            task.sourceSampleRate = rate;
            task.numSourceChannels = channels;
        }
        return result;
    }

    VstIntPtr prepare(std::vector<VstOfflineTask>& tasks) {
        return dispatch(effOfflinePrepare, 0, static_cast<VstIntPtr>(tasks.size()), tasks.data());
    }

    // The source task's name: "ZEL", zero bytes up to byte 95; byte 96 is not written.
    static void expectProcessName(VstOfflineTask& expected) {
        // The zeros go first because they would wipe the name. Three letters without a terminator
        // are enough: indexes 3 to 94 are already zero, and index 95 keeps 0xA5.
        std::memset(expected.processName, 0, 95);
        std::memcpy(expected.processName, "ZEL", 3);
    }
};

// Names the first differing byte of two tasks, or "" when they are equal.
std::string firstDifference(const VstOfflineTask& got, const VstOfflineTask& expected) {
    // Comparing raw bytes covers padding and takes doubles bit for bit, so members that a
    // field-by-field check might forget are included.
    const auto* a = reinterpret_cast<const unsigned char*>(&got);
    const auto* b = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t i = 0; i < sizeof(VstOfflineTask); ++i) {
        // Text rather than a bool puts the offset into the failure message: a zero that was not
        // written reads "got 165, expected 0".
        if (a[i] != b[i]) return "byte " + std::to_string(i) + ": got " + std::to_string(a[i]) + ", expected " +
                                 std::to_string(b[i]);
    }
    return "";
}

// ---- offlineNotify ----

struct NotifyCase {
    // Also used as the suffix of the generated test name, so it must be unique in its suite and
    // hold just letters, digits or underscores.
    const char* label;
    float replaceInput;
    VstInt32 initialFlags;
    bool startCalled;
    VstInt32 expectedFlags;
    // Compared only when startCalled is true; in the other rows the 0 is not looked at.
    VstIntPtr newFiles;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NotifyCase; without it a failure would print the struct's raw bytes.
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.label; }

class Notify : public OfflineSetup, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(Notify, MarksTheFirstFileAndAsksForTheRightNumberOfNewFiles) {
    const NotifyCase& c = GetParam();
    setReplaceInput(c.replaceInput);
    auto list = files(3, c.initialFlags);
    const auto before = list;
    // The answer is 1 even for values that mean neither mode, where the host is not asked; the
    // recorded host calls are what separates those rows.
    EXPECT_EQ(notify(list, true), 1);

    // The byte comparison that follows starts sizeof(VstInt32) into the record, which is right
    // only while flags is the first member of VstAudioFile.
    EXPECT_EQ(list[0].flags, c.expectedFlags);
    // Only the first file's flags word changes.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&list[0]) + sizeof(VstInt32),
                          reinterpret_cast<const char*>(&before[0]) + sizeof(VstInt32),
                          sizeof(VstAudioFile) - sizeof(VstInt32)),
              0);
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(std::memcmp(&list[i], &before[i], sizeof(VstAudioFile)), 0) << "file " << i;
    }

    const auto starts = host.callsWith(audioMasterOfflineStart);
    if (!c.startCalled) {
        EXPECT_TRUE(starts.empty());
        return;
    }
    // An assertion rather than an expectation, because starts[0] would read past the end of an
    // empty list.
    ASSERT_EQ(starts.size(), 1u);
    const HostCall& start = starts[0];
    EXPECT_EQ(start.effect, effect);
    // The index is how many new files are wanted, 1 or 0, while the value repeats the count of
    // files passed in. The pointer must be the host's own array, not a copy.
    EXPECT_EQ(start.index, c.newFiles);
    EXPECT_EQ(start.value, 3);
    EXPECT_EQ(start.ptr, list.data());
    EXPECT_EQ(start.opt, 0.0f);
}

// Truncation toward zero puts 0.7 and -0.5 at 0 and 1.9 at 1, while 2.0 and -1.0 match neither
// mode. NaN and 1.0e10 do not fit a 32-bit integer, and converting them is undefined in C++, so
// they need sorting out before any cast.
INSTANTIATE_TEST_SUITE_P(
    Modes, Notify,
    ::testing::Values(NotifyCase{"NewFile", 0.0f, 0, true, kNewFileBits, 1},
                      NotifyCase{"NewFileKeepsHostBits", 0.0f, 0x6, true, kNewFileBits | 0x6, 1},
                      NotifyCase{"PointSevenIsNewFile", 0.7f, 0, true, kNewFileBits, 1},
                      NotifyCase{"MinusHalfIsNewFile", -0.5f, 0, true, kNewFileBits, 1},
                      NotifyCase{"Replace", 1.0f, 0, true, kReplaceBits, 0},
                      NotifyCase{"ReplaceKeepsReadOnly", 1.0f, 0x1, true, kReplaceBits | 0x1, 0},
                      NotifyCase{"OnePointNineIsReplace", 1.9f, 0, true, kReplaceBits, 0},
                      NotifyCase{"TwoIsNeither", 2.0f, 0x2, false, 0x2, 0},
                      NotifyCase{"MinusOneIsNeither", -1.0f, 0x2, false, 0x2, 0},
                      NotifyCase{"NaNIsNeither", std::numeric_limits<float>::quiet_NaN(), 0, false, 0, 0},
                      NotifyCase{"HugeIsNeither", 1.0e10f, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OfflineSetup, NotifyWithStartFalseDoesNothing) {
    for (float mode : {0.0f, 1.0f}) {
        setReplaceInput(mode);
        auto list = files(2, 0x4);
        EXPECT_EQ(notify(list, false), 1) << "mode " << mode;
        EXPECT_EQ(list[0].flags, 0x4) << "mode " << mode;
    }
    // The host's record spans both passes of the loop, so one check after it covers both modes.
    EXPECT_TRUE(host.callsWith(audioMasterOfflineStart).empty());
}

TEST_F(OfflineSetup, NotifyPassesOnTheHostsRefusal) {
    host.offlineStartAnswer = 0;
    for (float mode : {0.0f, 1.0f}) {
        setReplaceInput(mode);
        auto list = files(1, 0);
        EXPECT_EQ(notify(list, true), 0) << "mode " << mode;
    }
    // Two recorded calls show that each 0 came from the host's answer and not from an early
    // return.
    EXPECT_EQ(host.callsWith(audioMasterOfflineStart).size(), 2u);
}

TEST_F(OfflineSetup, NotifyWithoutFilesAnswersZeroWithoutAskingTheHost) {
    auto list = files(1, 0);
    // Three ways of having no files: a null array with a count of 1, then a real array with a
    // count of zero and a negative one.
    EXPECT_EQ(dispatch(effOfflineNotify, 1, 1, nullptr), 0);
    EXPECT_EQ(dispatch(effOfflineNotify, 1, 0, list.data()), 0);
    EXPECT_EQ(dispatch(effOfflineNotify, 1, -1, list.data()), 0);
    EXPECT_EQ(list[0].flags, 0);
    EXPECT_TRUE(host.callsWith(audioMasterOfflineStart).empty());
}

// ---- offlinePrepare ----

TEST_F(OfflineSetup, NewFileGivesTheNewFileTheSourceRateAndChannels) {
    setReplaceInput(0.0f);
    auto list = tasks(2, 48000.0, 2);
    // Values unlike the source's, so the test fails if the new file's task keeps its own source
    // fields or if the copy runs the wrong way.
    list[1].sourceSampleRate = 8000.0;
    list[1].numSourceChannels = 7;
    auto expected = list;
    // With a new file the source task gets its name and nothing else; its destination fields must
    // still hold the canary.
    expectProcessName(expected[0]);
    expected[1].sourceSampleRate = 48000.0;
    expected[1].destinationSampleRate = 48000.0;
    expected[1].numSourceChannels = 2;
    expected[1].numDestinationChannels = 2;

    EXPECT_EQ(prepare(list), 1);
    EXPECT_EQ(std::string(list[0].processName), "ZEL");
    // The cast matters where char is signed: 0xA5 would read as -91 and not equal 165.
    EXPECT_EQ(static_cast<unsigned char>(list[0].processName[95]), kCanary) << "byte 96 of the process name";
    EXPECT_EQ(firstDifference(list[0], expected[0]), "") << "source task";
    EXPECT_EQ(firstDifference(list[1], expected[1]), "") << "new file's task";
}

TEST_F(OfflineSetup, ReplaceWritesTheSourceTaskOnly) {
    setReplaceInput(1.0f);
    auto list = tasks(2, 44100.0, 1);
    // The second task is supplied but must stay pure canary apart from its source fields, since
    // here the source task is also the output.
    auto expected = list;
    expectProcessName(expected[0]);
    expected[0].destinationSampleRate = 44100.0;
    expected[0].numDestinationChannels = 1;

    EXPECT_EQ(prepare(list), 1);
    EXPECT_EQ(firstDifference(list[0], expected[0]), "") << "source task";
    EXPECT_EQ(firstDifference(list[1], expected[1]), "") << "second task";
}

TEST_F(OfflineSetup, ReplaceNeedsOnlyTheSourceTask) {
    setReplaceInput(1.0f);
    auto list = tasks(1, 96000.0, 6);
    EXPECT_EQ(prepare(list), 1);
    EXPECT_EQ(list[0].destinationSampleRate, 96000.0);
    EXPECT_EQ(list[0].numDestinationChannels, 6);
}

struct TruncationCase {
    const char* label;
    float replaceInput;
    // Selects the task that must receive the output format: the second for a new file, the first
    // for a replacement.
    bool newFile;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.label; }

class PrepareTruncation : public OfflineSetup, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(PrepareTruncation, ValuesTruncateTowardZero) {
    const TruncationCase& c = GetParam();
    setReplaceInput(c.replaceInput);
    auto list = tasks(2, 32000.0, 3);
    EXPECT_EQ(prepare(list), 1);
    EXPECT_EQ(std::string(list[0].processName), "ZEL");
    const VstOfflineTask& output = c.newFile ? list[1] : list[0];
    EXPECT_EQ(output.destinationSampleRate, 32000.0);
    EXPECT_EQ(output.numDestinationChannels, 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, PrepareTruncation,
                         ::testing::Values(TruncationCase{"PointSeven", 0.7f, true},
                                           TruncationCase{"OnePointNine", 1.9f, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct UntouchedCase {
    const char* label;
    float replaceInput;
    std::size_t taskCount;
    // Separates a mode that leaves nothing to do, answered 1, from a missing task, answered 0.
    VstIntPtr answer;
};

void PrintTo(const UntouchedCase& c, std::ostream* os) { *os << c.label; }

class PrepareWritesNothing : public OfflineSetup, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(PrepareWritesNothing, LeavesEveryTaskAsItWas) {
    const UntouchedCase& c = GetParam();
    setReplaceInput(c.replaceInput);
    auto list = tasks(c.taskCount, 48000.0, 2);
    const auto before = list;
    EXPECT_EQ(prepare(list), c.answer);
    // Even the process name must be absent, so the single-task case has to be turned down before
    // the first write.
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(firstDifference(list[i], before[i]), "") << "task " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareWritesNothing,
    ::testing::Values(UntouchedCase{"TwoIsNeither", 2.0f, 2, 1}, UntouchedCase{"MinusOneIsNeither", -1.0f, 2, 1},
                      UntouchedCase{"NaNIsNeither", std::numeric_limits<float>::quiet_NaN(), 2, 1},
                      // A new file needs its own task: with the source alone there is nothing to prepare.
                      UntouchedCase{"NewFileWithOneTask", 0.0f, 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OfflineSetup, PrepareAndRunWithoutTasksAnswerZero) {
    auto list = tasks(2, 48000.0, 2);
    const auto before = list;
    for (float mode : {0.0f, 1.0f}) {
        setReplaceInput(mode);
        // Both opcodes must turn down a null array and a count of 0 or -3 in either mode, before
        // they touch a task.
        for (VstInt32 opcode : {effOfflinePrepare, effOfflineRun}) {
            EXPECT_EQ(dispatch(opcode, 0, 2, nullptr), 0) << "opcode " << opcode << " mode " << mode;
            EXPECT_EQ(dispatch(opcode, 0, 0, list.data()), 0) << "opcode " << opcode << " mode " << mode;
            EXPECT_EQ(dispatch(opcode, 0, -3, list.data()), 0) << "opcode " << opcode << " mode " << mode;
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(firstDifference(list[i], before[i]), "") << "task " << i;
}

// The whole set-up in the order a host uses it, with the mode read afresh at each call.
TEST_F(OfflineSetup, ModeIsReadAtEveryCall) {
    auto list = files(1, 0);
    setReplaceInput(0.0f);
    EXPECT_EQ(notify(list, true), 1);
    setReplaceInput(1.0f);
    auto replaceTasks = tasks(1, 22050.0, 1);
    // One task is enough only for replacing. Had the earlier new-file mode been remembered, this
    // call would answer 0, so the 1 shows that the setting was read again.
    EXPECT_EQ(prepare(replaceTasks), 1);
    EXPECT_EQ(replaceTasks[0].destinationSampleRate, 22050.0);
    const auto starts = host.callsWith(audioMasterOfflineStart);
    ASSERT_EQ(starts.size(), 1u);
    // The single start call dates from the notify made in new-file mode, hence one new file;
    // prepare adds no start call of its own.
    EXPECT_EQ(starts[0].index, 1);
}

}  // namespace
