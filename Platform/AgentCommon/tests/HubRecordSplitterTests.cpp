#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/AgentCommon/HubRecordSplitter.h"

namespace Orvena::Common::IO {
namespace {

constexpr char kSeparator = '\x1e';

struct Split {
    std::vector<std::string> records;
    std::size_t pending = 0;
    std::uint64_t examined = 0;
};

// Feeds `stream` in pieces of `piece` bytes, taking every whole message after each piece, as
// the client does after each frame.
Split Feed(const std::string& stream, std::size_t piece) {
    HubRecordSplitter splitter(kSeparator);
    Split split;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        splitter.Append(std::string_view(stream).substr(at, piece));
        while (auto record = splitter.Next()) split.records.push_back(std::move(*record));
    }
    split.pending = splitter.Pending();
    split.examined = splitter.Examined();
    return split;
}

TEST(HubRecordSplitterTest, TheSameMessagesComeOutHoweverTheStreamIsCut) {
    const std::string wide(5000, 'x');
    const std::string stream = std::string("{}") + kSeparator + "abc" + kSeparator + kSeparator + wide + kSeparator + "tail";
    const std::vector<std::string> expected{"{}", "abc", "", wide};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                    stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Split split = Feed(stream, piece);
        EXPECT_EQ(split.records, expected);
        EXPECT_EQ(split.pending, 4u) << "the unfinished message";
        // Every byte was looked at exactly once, however many pieces it came in.
        EXPECT_EQ(split.examined, stream.size());
    }
}

// A hub dripping an endless message one byte a frame: the work stays one look per byte (it was
// the square of the message when every frame searched the whole unfinished message again).
TEST(HubRecordSplitterTest, ADripOfSingleBytesIsLookedAtOncePerByte) {
    HubRecordSplitter splitter(kSeparator);
    constexpr std::size_t kBytes = 1 << 20;
    for (std::size_t i = 0; i < kBytes; ++i) {
        splitter.Append("a");
        ASSERT_FALSE(splitter.Next().has_value());
    }
    EXPECT_EQ(splitter.Pending(), kBytes);
    EXPECT_EQ(splitter.Examined(), kBytes);
    const std::string end(1, kSeparator);
    splitter.Append(end);
    const auto record = splitter.Next();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), kBytes);
    EXPECT_EQ(splitter.Pending(), 0u);
    EXPECT_EQ(splitter.Examined(), kBytes + 1);
}

}  // namespace
}  // namespace Orvena::Common::IO
