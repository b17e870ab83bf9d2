#include <gtest/gtest.h>

#include "Platform/TestSupport/OwnNamespaces.h"

int main(int argc, char** argv) {
    // First of all: a mount namespace is made for the whole process only while it has one thread.
    Orvena::Testing::EnterOwnNamespacesIfAsked();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
