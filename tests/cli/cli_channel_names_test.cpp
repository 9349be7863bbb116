// The channel names that messages, --json and the report use.
#include "cli/channel_names.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace hushmark::cli {
namespace {

struct NamesCase {
    // Becomes the suffix of the test's name, so GoogleTest needs it unique among the rows and free
    // of spaces and punctuation.
    const char* name;
    int channels;
    // libsndfile channel positions in file order; the size may differ from `channels`, and empty
    // means no map.
    std::vector<int> map;
    std::vector<std::string> want;
};

class ChannelNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ChannelNames, AsAUserReadsThem) {
    const NamesCase& c = GetParam();
    // Compares whole vectors, so a missing, extra or reordered name fails too.
    EXPECT_EQ(channelNames(c.channels, c.map), c.want);
}

// A map counts only as a whole: with LEFT, LEFT, LFE the repeat also costs the third channel its
// "LFE", and all three are numbered from 1. Two channels fall back to left and right instead, as
// 9999 beside LEFT shows.
INSTANTIATE_TEST_SUITE_P(
    Files, ChannelNames,
    ::testing::Values(
        NamesCase{"Mono", 1, {}, {"mono"}},
        // A one-channel file whose map calls it the centre is still a mono file to its user.
        NamesCase{"MonoMappedAsCentre", 1, {SF_CHANNEL_MAP_CENTER}, {"mono"}},
        NamesCase{"Stereo", 2, {}, {"left", "right"}},
        NamesCase{"StereoMappedTheOtherWay", 2, {SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_LEFT}, {"right", "left"}},
        NamesCase{"Surround", 4, {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_LFE,
                                  SF_CHANNEL_MAP_REAR_CENTER},
                  {"front left", "front right", "LFE", "rear centre"}},
        NamesCase{"NoMap", 3, {}, {"channel 1", "channel 2", "channel 3"}},
        NamesCase{"MapOfTheWrongSize", 3, {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT}, {"channel 1", "channel 2", "channel 3"}},
        NamesCase{"RepeatedPosition", 3, {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_LFE},
                  {"channel 1", "channel 2", "channel 3"}},
        NamesCase{"UnknownPosition", 2, {SF_CHANNEL_MAP_LEFT, 9999}, {"left", "right"}}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.name); });

// A numbered name already contains the word "channel", so it stands unchanged; the others are
// wrapped as "the ... channel".
TEST(ChannelNames, PhraseNamesTheChannelInASentence) {
    EXPECT_EQ(channelPhrase("left"), "the left channel");
    EXPECT_EQ(channelPhrase("mono"), "the mono channel");
    EXPECT_EQ(channelPhrase("channel 3"), "channel 3");
}

}  // namespace
}  // namespace hushmark::cli
