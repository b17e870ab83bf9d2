/*
 * Checks how the WMI wrappers count references, using a fake COM object whose count the tests read
 * directly. A wrapper built from a raw pointer takes over the caller's reference, a copy adds one
 * of its own, and reassignment or destruction gives one back.
 */
#include <gtest/gtest.h>

#include "Platform/AgentCommon/Wbem.h"

namespace Orvena::Common::Testing {
namespace {

// Starts at one, as a new COM object does, and does not delete itself at zero, so it can live on
// the stack and be read after the last release.
class CountedObject : public IUnknown {
public:
    std::uint32_t AddRef() override { return ++references; }
    std::uint32_t Release() override { return --references; }
    std::uint32_t references = 1;
};

TEST(WbemObjectTest, AssigningItselfOrTheSamePointerKeepsTheCount) {
    CountedObject object;
    WbemObject wrapper(&object);
    WbemObject& alias = wrapper;
    wrapper = alias;
    EXPECT_EQ(object.references, 1u);
    // This reference is the one the second wrapper takes over: two wrappers on one object, so a
    // count of 2 before and after the assignment.
    object.AddRef();
    WbemObject other(&object);
    wrapper = other;
    EXPECT_EQ(object.references, 2u);
}

TEST(WbemObjectTest, AssigningANullWrapperReleasesTheHeldReference) {
    CountedObject object;
    {
        WbemObject wrapper(&object);
        wrapper = WbemObject();
        EXPECT_EQ(object.references, 0u);
        EXPECT_EQ(wrapper.Pointer(), nullptr);
    }
    EXPECT_EQ(object.references, 0u) << "a null wrapper releases nothing when it goes";
}

TEST(WbemObjectTest, CopiesHoldReferencesOfTheirOwn) {
    CountedObject first;
    CountedObject second;
    {
        WbemEnumObject wrapper(&first);
        const WbemEnumObject copy(wrapper);
        EXPECT_EQ(first.references, 2u);
        WbemEnumObject target(&second);
        // The target gives up its own object (second goes from 1 to 0) and adds a third reference
        // to the first.
        target = copy;
        EXPECT_EQ(first.references, 3u);
        EXPECT_EQ(second.references, 0u);
    }
    EXPECT_EQ(first.references, 0u);
    EXPECT_EQ(WbemServices::WMI_QUERY_TIMEOUT_MS, 300000);
}

}  // namespace
}  // namespace Orvena::Common::Testing
