#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AgentCommon/HubRecordSplitter.h"

namespace Orvena::Common::IO {
namespace {

constexpr char kSeparator = '\x1e';

// The splitter's search, done here byte by byte: every byte compared with the separator counts,
// so a splitter that hands a byte to the search twice shows in the count.
HubRecordSplitter::Search CountingSearch(std::shared_ptr<std::uint64_t> compared) {
    return [compared](std::string_view bytes, char separator) {
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            ++*compared;
            if (bytes[at] == separator) return at;
        }
        return std::string_view::npos;
    };
}

struct Split {
    std::vector<std::string> records;
    std::size_t pending = 0;
    std::uint64_t compared = 0;
};

// Feeds `stream` in pieces of `piece` bytes, taking every whole message after each piece, as
// the client does after each frame.
Split Feed(const std::string& stream, std::size_t piece) {
    auto compared = std::make_shared<std::uint64_t>(0);
    HubRecordSplitter splitter(kSeparator, CountingSearch(compared));
    Split split;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        splitter.Append(std::string_view(stream).substr(at, piece));
        while (auto record = splitter.Next()) split.records.push_back(std::move(*record));
    }
    split.pending = splitter.Pending();
    split.compared = *compared;
    return split;
}

TEST(HubRecordSplitterTest, TheSameMessagesComeOutHoweverTheStreamIsCut) {
    const std::string wide(5000, 'x');
    // Built part by part: g++ 12 at -O2 reads one long chain of + here as a copy out of bounds.
    std::string stream;
    for (const std::string& part : {std::string("{}"), std::string("abc"), std::string(), wide}) {
        stream += part;
        stream += kSeparator;
    }
    stream += "tail";
    const std::vector<std::string> expected{"{}", "abc", "", wide};
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                    stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Split split = Feed(stream, piece);
        EXPECT_EQ(split.records, expected);
        EXPECT_EQ(split.pending, 4u) << "the unfinished message";
        // Every byte was compared with the separator exactly once, however many pieces it came in.
        EXPECT_EQ(split.compared, stream.size());
    }
}

// A hub dripping an endless message one byte a frame: the work stays one comparison per byte
// (it was the square of the message when every frame searched the whole unfinished message
// again).
TEST(HubRecordSplitterTest, ADripOfSingleBytesIsComparedOncePerByte) {
    auto compared = std::make_shared<std::uint64_t>(0);
    HubRecordSplitter splitter(kSeparator, CountingSearch(compared));
    constexpr std::size_t kBytes = 1 << 20;
    for (std::size_t i = 0; i < kBytes; ++i) {
        splitter.Append("a");
        ASSERT_FALSE(splitter.Next().has_value());
        ASSERT_EQ(*compared, i + 1) << "byte " << i;
    }
    EXPECT_EQ(splitter.Pending(), kBytes);
    splitter.Append(std::string(1, kSeparator) + "b");
    const auto record = splitter.Next();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), kBytes);
    EXPECT_EQ(*compared, kBytes + 1) << "the search stops at the separator";
    EXPECT_FALSE(splitter.Next().has_value());
    EXPECT_EQ(splitter.Pending(), 1u);
    EXPECT_EQ(*compared, kBytes + 2);
}

// The splitter's own search finds the same messages as the counting one.
TEST(HubRecordSplitterTest, TheDefaultSearchCutsAtEverySeparator) {
    HubRecordSplitter splitter(kSeparator);
    splitter.Append(std::string("ab") + kSeparator + kSeparator + "c");
    EXPECT_EQ(splitter.Next(), std::optional<std::string>("ab"));
    EXPECT_EQ(splitter.Next(), std::optional<std::string>(""));
    EXPECT_FALSE(splitter.Next().has_value());
    splitter.Append(std::string("d") + kSeparator);
    EXPECT_EQ(splitter.Next(), std::optional<std::string>("cd"));
    EXPECT_EQ(splitter.Pending(), 0u);
}

}  // namespace
}  // namespace Orvena::Common::IO
