#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/JsonDepth.h"
#include "Platform/AgentCommon/JsonLimits.h"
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
    // A bound far past every case's length and values: only the nesting decides.
    constexpr JsonBound roomy{"a test text", 1024 * 1024, 1024 * 1024};
    for (const auto& c : cases) {
        if (c.tooDeep) {
            EXPECT_THROW(CheckJsonBound(c.text, roomy), JsonDepthError) << c.name;
        } else {
            EXPECT_NO_THROW(CheckJsonBound(c.text, roomy)) << c.name;
        }
    }
}

TEST(JsonDepth, TheSharedReaderRefusesDeepTextAsAParseErrorAndReadsTheRest) {
    EXPECT_THROW(IO::MessageSerializer::JsonStrToPtree(std::string(200'000, '['), JsonLimits::kTask),
                 boost::property_tree::json_parser_error);
    const auto tree = IO::MessageSerializer::JsonStrToPtree(R"({"a":{"b":"[[[["}})", JsonLimits::kTask);
    EXPECT_EQ(tree.get<std::string>("a.b"), "[[[[");
    // What passes the guard is within reach of the parsers' recursion.
    EXPECT_NO_THROW(IO::MessageSerializer::JsonStrToPtree(Nested(kJsonDepthLimit), JsonLimits::kTask));
    EXPECT_FALSE(nlohmann::json::parse(Nested(kJsonDepthLimit), nullptr, false).is_discarded());
}

// "[0,0,...]" of `count` values.
std::string Wide(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
}

TEST(JsonBound, CountsValuesOutsideStringsAndStopsPastTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t values;
    };
    const Case cases[] = {
        {"nothing", "  ", 0},
        {"one scalar", "0", 1},
        {"an empty array", "[]", 2},
        {"three elements", "[1,2,3]", 4},
        {"an object of two members", R"({"a":1,"b":[2]})", 4},
        {"commas and brackets inside strings", R"(["a,b,[c]{","\",[,"])", 3},
        {"not JSON at all", ",,,,", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonValueCount(c.text, 1000), c.values) << c.name;
    EXPECT_EQ(JsonValueCount(Wide(1'000'000), 10), 11u) << "the count stops once past the limit";
}

TEST(JsonBound, RefusesALongerWiderOrDeeperTextAndNamesItsSource) {
    constexpr JsonBound bound{"a test text", 1000, 100};
    struct Case {
        const char* name;
        std::string text;
        const char* refusal;  // nullptr: within the bound
    };
    const Case cases[] = {
        {"at both limits", Wide(98) + std::string(1000 - Wide(98).size(), ' '), nullptr},
        {"one byte too long", std::string(1001, ' '), "JSON text of 1001 bytes refused: a test text is at most 1000 bytes"},
        {"one value too many", Wide(100), "JSON text of 201 bytes refused: a test text holds at most 100 values"},
        {"wide objects count alike", "[" + [] {
             std::string members;
             for (int i = 0; i < 60; ++i) members += R"({"k":1},)";
             return members;
         }() + "0]", "holds at most 100 values"},
        {"too deep", Nested(kJsonDepthLimit + 1), "JSON nesting deeper than 64 levels refused"},
    };
    for (const auto& c : cases) {
        try {
            CheckJsonBound(c.text, bound);
            EXPECT_EQ(c.refusal, nullptr) << c.name << ": passed";
        } catch (const std::runtime_error& refusal) {
            ASSERT_NE(c.refusal, nullptr) << c.name << ": " << refusal.what();
            EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos) << c.name << ": " << refusal.what();
        }
    }
    // The shared reader reports the refusal as a parse error, before it builds a tree.
    EXPECT_THROW(IO::MessageSerializer::JsonStrToPtree(Wide(JsonLimits::kTask.values + 1), JsonLimits::kTask),
                 boost::property_tree::json_parser_error);
    EXPECT_NO_THROW(IO::MessageSerializer::JsonStrToPtree(Wide(JsonLimits::kTask.values - 1), JsonLimits::kTask));
}

// A task as the server sends it, with as many parameters as a large legitimate one carries, is
// within the task bound on every channel.
TEST(JsonBound, ATaskWithAThousandParametersIsWithinTheTaskBound) {
    nlohmann::json parameters = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) parameters.push_back({{"key", "name" + std::to_string(i)}, {"value", std::string(100, 'v')}});
    const nlohmann::json task{{"type", 32027}, {"value", 1},
                              {"data", {{"requestId", "1"}, {"productCode", "1"}, {"actionCode", "2"}, {"parameters", parameters}}}};
    EXPECT_NO_THROW(CheckJsonBound(task.dump(), JsonLimits::kTask));
    EXPECT_NO_THROW(CheckJsonBound(nlohmann::json(task.dump()).dump(), JsonLimits::kHubMessage)) << "relayed as a string";
}

// What each of the smaller sources really sends is well within its bound.
TEST(JsonBound, WhatEachSmallSourceSendsIsWithinItsBound) {
    struct Case {
        const char* name;
        std::string text;
        const JsonBound& bound;
    };
    const Case cases[] = {
        {"a hub accepting the handshake", "{}", JsonLimits::kHubHandshake},
        {"a hub refusing it", nlohmann::json{{"error", std::string(1000, 'e')}}.dump(), JsonLimits::kHubHandshake},
        {"IoT Hub settings",
         nlohmann::json{{"connectionString", "HostName=" + std::string(200, 'h') + ";DeviceId=" + std::string(128, 'd') +
                                                 ";SharedAccessKey=" + std::string(88, 'k')}}
             .dump(),
         JsonLimits::kMessagingSettings},
        {"MQTT settings",
         nlohmann::json{{"broker", std::string(253, 'b')}, {"port", 1883}, {"topic", std::string(1000, 't')},
                        {"responseTopic", std::string(1000, 'r')}, {"messaging", true}, {"updateTaskMqtt", true}}
             .dump(),
         JsonLimits::kMessagingSettings},
        {"a question of 4,000 characters",
         nlohmann::json{{"message", std::string(4000, 'q')}, {"productCode", 1}, {"actionCode", 32018}}.dump(),
         JsonLimits::kQuestion},
    };
    for (const auto& c : cases) EXPECT_NO_THROW(CheckJsonBound(c.text, c.bound)) << c.name;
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
