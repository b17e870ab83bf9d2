#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/JsonDepth.h"
#include "Platform/AgentCommon/LogThrottle.h"
#include "Platform/AgentCommon/MessageSerializer.h"
#include "Platform/Windows/System/Clock.h"

#include <boost/property_tree/json_parser.hpp>

namespace Orvena::Common {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyTheBracketsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool tooDeep;
    };
    const std::string objects = [] {
        std::string text;
        for (std::size_t i = 0; i < kJsonDepthLimit + 1; ++i) text += "{\"a\":";
        return text + "1" + std::string(kJsonDepthLimit + 1, '}');
    }();
    const Case cases[] = {
        {"arrays at the limit", Nested(kJsonDepthLimit), false},
        {"arrays one past the limit", Nested(kJsonDepthLimit + 1), true},
        {"objects one past the limit", objects, true},
        {"200,000 openings without a close", std::string(200'000, '['), true},
        {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", false},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
        {"an escaped backslash does end it", "[\"\\\\\"" + std::string(kJsonDepthLimit, '[') + "]", true},
        {"siblings do not add up", std::string(1000, ' ') + [] {
             std::string text = "[";
             for (int i = 0; i < 1000; ++i) text += "[[]],";
             return text + "1]";
         }(), false},
        {"stray closers buy no depth", std::string(1000, ']') + Nested(kJsonDepthLimit + 1), true},
        {"not JSON at all", "type=32027", false},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonNestsDeeperThan(c.text), c.tooDeep) << c.name;
    EXPECT_THROW(CheckJsonDepth(Nested(kJsonDepthLimit + 1)), JsonDepthError);
    EXPECT_NO_THROW(CheckJsonDepth(Nested(kJsonDepthLimit)));
}

TEST(JsonDepth, TheSharedReaderRefusesDeepTextAsAParseErrorAndReadsTheRest) {
    EXPECT_THROW(IO::MessageSerializer::JsonStrToPtree(std::string(200'000, '[')), boost::property_tree::json_parser_error);
    const auto tree = IO::MessageSerializer::JsonStrToPtree(R"({"a":{"b":"[[[["}})");
    EXPECT_EQ(tree.get<std::string>("a.b"), "[[[[");
    // What passes the guard is within reach of the parsers' recursion.
    EXPECT_NO_THROW(IO::MessageSerializer::JsonStrToPtree(Nested(kJsonDepthLimit)));
    EXPECT_FALSE(nlohmann::json::parse(Nested(kJsonDepthLimit), nullptr, false).is_discarded());
}

TEST(LogThrottle, OneLinePerCauseAndMinuteWithTheCountOfTheRest) {
    auto clock = std::make_shared<Platform::ManualClock>();
    Platform::ScopedClock installed(clock);
    LogThrottle throttle;
    EXPECT_EQ(throttle.Admit("a"), std::optional<std::uint64_t>(0));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.Admit("a").has_value());
    EXPECT_EQ(throttle.Admit("b"), std::optional<std::uint64_t>(0)) << "each cause has its own window";
    clock->Advance(LogThrottle::kWindow - std::chrono::seconds(1));
    EXPECT_FALSE(throttle.Admit("a").has_value());
    clock->Advance(std::chrono::seconds(1));
    const auto heldBack = throttle.Admit("a");
    ASSERT_TRUE(heldBack.has_value());
    EXPECT_EQ(*heldBack, 1001u);
    EXPECT_EQ(LogThrottle::WithCount("refused", *heldBack), "refused (1001 more in the last minute)");
    EXPECT_EQ(LogThrottle::WithCount("refused", 0), "refused");
    EXPECT_FALSE(throttle.Admit("a").has_value()) << "the count starts again";
}

}  // namespace
}  // namespace Orvena::Common
