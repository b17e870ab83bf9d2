// What one log line's excerpt of a huge message costs, counted in the allocations it makes (a
// count, not a time: the machine's load moves no count). Reading only what the line shows, with
// its context, makes a few small blocks; reading the whole message makes at least its size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Platform/AgentCommon/LogSanitizer.h"

namespace {

// Allocations of the thread that counts, while it counts. Every other allocation of this program
// goes through the same lines uncounted; every plain form of new and delete is replaced, so that
// each block is released by the form that pairs with the one that made it.
thread_local bool g_counting = false;
thread_local std::size_t g_blocks = 0;
thread_local std::size_t g_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (g_counting) {
        ++g_blocks;
        g_bytes += size;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace Orvena::Common {
namespace {

struct Allocations {
    std::size_t blocks;
    std::size_t bytes;
};

Allocations AllocationsOfAnExcerpt(const std::string& text, std::string& excerpt) {
    g_blocks = 0;
    g_bytes = 0;
    g_counting = true;
    excerpt = LogSanitizer::Excerpt(text);
    g_counting = false;
    return {g_blocks, g_bytes};
}

// Just under a MiB: the largest message any channel takes.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kMessage = kMiB - 128;

// A line's excerpt of a message of a MiB reads the part it shows and a bounded context: under 64 KiB in under
// 256 blocks, where a reading of the whole message allocates the message's size at least (a tree
// of its 71,000 members, a copy of its MiB of PEM blocks) and a quadratic one far more.
TEST(LogSanitizerCost, AnExcerptOfAMiBAllocatesForWhatItShowsNotForTheMessage) {
    std::string members = "{";
    for (int n = 0; members.size() < kMessage - 64; ++n) members += "\"m" + std::to_string(n) + "\":" + std::to_string(n) + ",";
    members += "\"password\":\"S1\"}";
    std::string pemString = "{\"c\":\"";
    std::string pemText;
    while (pemString.size() < kMessage - 128) {
        pemString += "-----BEGIN PRIVATE KEY-----\\nMIIEs3cr3t\\n-----END PRIVATE KEY-----\\n";
        pemText += "-----BEGIN PRIVATE KEY-----\nMIIEs3cr3t\n-----END PRIVATE KEY-----\n";
    }
    pemString += "\"}";
    for (const std::string* text : {&members, &pemString, &pemText}) {
        std::string excerpt;
        const Allocations made = AllocationsOfAnExcerpt(*text, excerpt);
        EXPECT_LT(made.bytes, 64u * 1024) << excerpt;
        EXPECT_LT(made.blocks, 256u) << excerpt;
        EXPECT_EQ(excerpt.find("s3cr3t"), std::string::npos) << excerpt;
        EXPECT_NE(excerpt.find("... (" + std::to_string(text->size()) + " bytes)"), std::string::npos) << excerpt;
    }
}

}  // namespace
}  // namespace Orvena::Common
