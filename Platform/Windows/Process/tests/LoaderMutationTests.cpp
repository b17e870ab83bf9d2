// Held loads against the system loader alone: a second held load whose needs earlier held loads
// answer, and a seeded batch of damaged library images, each given to the loader alone and to
// the gate, in programs of their own.
#include "Platform/Windows/Process/Modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/TestSupport/ElfImageMaker.h"
#include "Platform/TestSupport/ElfMutations.h"
#include "Platform/TestSupport/OwnProcess.h"
#include "Platform/TestSupport/SystemLibraries.h"
#include "Platform/TestSupport/TestSupport.h"
#include "Platform/Windows/Files/FileApi.h"
#include "Platform/Windows/Process/Handles.h"
#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/System/PlatformRoot.h"
#include "Platform/Windows/System/WideText.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Lay(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Loads the library at the Windows path `path` as a checked library is loaded: held open for
// execution and read whole through the handle first. The handle stays open for the test's
// process, as a caller keeps it while it uses the library.
Platform::HMODULE LoadChecked(const std::wstring& path) {
    Platform::HANDLE held = Platform::CreateFileW(path.c_str(), Platform::GENERIC_READ | Platform::GENERIC_EXECUTE,
                                                  Platform::FILE_SHARE_READ, nullptr, Platform::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(held, Platform::INVALID_HANDLE_VALUE);
    char buffer[64 * 1024];
    Platform::DWORD read = 0;
    while (Platform::ReadFile(held, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    return Platform::LoadLibraryW(path.c_str());
}

int Probe(Platform::HMODULE module) {
    const auto probe = reinterpret_cast<int (*)()>(Platform::GetProcAddress(module, "OrvenaModuleProbe"));
    return probe != nullptr ? probe() : -1;
}

// A held library whose dependency is no file beside it but a copy an earlier held load brought
// in (the process answers its name with that copy, by its DT_SONAME): the system loader's trial
// of the second load is given what the first load was given, so it maps and relocates the second
// library as the process will, and what kills the loader is refused in words; the whole library
// loads from its checked bytes, its need answered by the first load's copy.
TEST(HeldLoadChainTest, ANeedAnsweredByAnEarlierHeldLoadsCopyIsTriedWithThatCopy) {
    const std::string beside = Bytes(ORV_MODULE_PROBE_BESIDE);
    const struct {
        const char* name;
        std::string second;
        std::vector<std::string> refusal;  // none: it loads
    } cases[] = {
        {"the second library whole", beside, {}},
        {"a relocation outside every segment in the second library", Orvena::Testing::WithARelocationOutside(beside),
         {"C:\\Libraries\\Second\\Second.dll is not a library this platform can load",
          "a relocation it makes (RELATIVE at 0x400000000000, 8 bytes) lies outside every segment the loader may write"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Orvena::Testing::ScopedPlatformRoot root;
        const fs::path libraries = root.Path() / "drive_c" / "Libraries";
        Lay(libraries / "First" / "First.dll", beside);
        Lay(libraries / "First" / "libOrvenaModuleProbeDependency.so", Bytes(ORV_MODULE_PROBE_DEPENDENCY));
        Lay(libraries / "Second" / "Second.dll", c.second);
        Orvena::Testing::ExpectInOwnProcess([&] {
            Platform::HMODULE first = LoadChecked(L"C:\\Libraries\\First\\First.dll");
            ASSERT_NE(first, nullptr) << Platform::ToUtf8(Platform::GetLastLoadFailureText());
            EXPECT_EQ(Probe(first), 43);
            Platform::HMODULE second = LoadChecked(L"C:\\Libraries\\Second\\Second.dll");
            const std::string said = Platform::ToUtf8(Platform::GetLastLoadFailureText());
            if (c.refusal.empty()) {
                ASSERT_NE(second, nullptr) << said;
                EXPECT_EQ(Probe(second), 43);
            } else {
                EXPECT_EQ(second, nullptr);
                EXPECT_EQ(Platform::GetLastError(), static_cast<Platform::DWORD>(Platform::ERROR_BAD_EXE_FORMAT)) << said;
                for (const auto& part : c.refusal) EXPECT_THAT(said, HasSubstr(part));
                EXPECT_EQ(Probe(first), 43);
            }
        });
    }
}

// How the system loader alone ends with a library image.
enum class RawEnd {
    Loads,     // loaded, and its export looked up
    Refuses,   // refused in words
    Kills,     // died (a signal, its own fatal exit, a sanitizer's report) or never ended, before
               // calling the library's initializers
    CodeDies,  // died or never ended once it called them: the library's own code, running on
               // what the damage left, which no gate can judge without running it
};

// Runs the raw-load program on the image at `path` in a program of its own, for 10 (scaled)
// seconds at most; the loader says when it calls the library's initializers (LD_DEBUG=files).
RawEnd RawLoad(const fs::path& path) {
    const auto run = Orvena::Testing::RunProcess(ORV_RAW_LOAD_PROGRAM, {path.native()}, {{"LD_DEBUG", "files"}}, 10);
    if (!run.timedOut && run.exitStatus == 0) return RawEnd::Loads;
    if (!run.timedOut && run.exitStatus == 2) return RawEnd::Refuses;
    return run.output.find("calling init: " + path.native()) != std::string::npos ? RawEnd::CodeDies : RawEnd::Kills;
}

// The parts of a library image the system loader reads before it calls any of the library's
// code: its ELF header, program headers, dynamic segment, and the tables that segment points at
// (relocations, symbols, names, hash tables, versions), as the image's section headers place
// them: [offset, size) in the file.
std::vector<std::pair<std::size_t, std::size_t>> PartsReadBeforeInit(const std::string& image) {
    ElfW(Ehdr) header{};
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<std::pair<std::size_t, std::size_t>> parts{{0, sizeof header},
                                                           {header.e_phoff, std::size_t{header.e_phnum} * sizeof(ElfW(Phdr))}};
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header.e_shoff);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        switch (sections[i].sh_type) {
        case SHT_DYNAMIC:
        case SHT_DYNSYM:
        case SHT_GNU_HASH:
        case SHT_HASH:
        case SHT_RELA:
        case SHT_GNU_versym:
        case SHT_GNU_verneed:
        case SHT_GNU_verdef:
            parts.emplace_back(sections[i].sh_offset, sections[i].sh_size);
            break;
        case SHT_STRTAB:
            // The dynamic symbols' names, not the section headers' or the static symbols'.
            if ((sections[i].sh_flags & SHF_ALLOC) != 0) parts.emplace_back(sections[i].sh_offset, sections[i].sh_size);
            break;
        default:
            break;
        }
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(),
                               [&](const auto& p) { return p.second == 0 || p.first + p.second > image.size(); }),
                parts.end());
    return parts;
}

// `count` images of `whole`, each with one to three changes where the loader reads before it
// calls any of the library's code: a byte set, a bit flipped, or an aligned word set to a value
// the loader's arithmetic is sensitive to. The same images for the same seed, everywhere.
std::vector<std::string> SeededMutations(const std::string& whole, std::uint64_t seed, std::size_t count) {
    const auto parts = PartsReadBeforeInit(whole);
    std::mt19937_64 random(seed);
    const std::uint64_t words[] = {0, 1, 3, 0x7f, 0xff, 0x1000, 0x7fffffff, 0x80000000, 0xffffffff,
                                   std::uint64_t{1} << 20, std::uint64_t{1} << 32, ~std::uint64_t{0}, whole.size(),
                                   Orvena::Testing::kAddressNowhere};
    std::vector<std::string> images;
    while (images.size() < count) {
        std::string image = whole;
        for (std::uint64_t changes = 1 + random() % 3; changes > 0; --changes) {
            const auto& [offset, size] = parts[random() % parts.size()];
            std::size_t at = offset + random() % size;
            switch (random() % 3) {
            case 0:
                image[at] = static_cast<char>(random());
                break;
            case 1:
                image[at] = static_cast<char>(image[at] ^ (1 << (random() % 8)));
                break;
            default: {
                const std::size_t width = random() % 2 == 0 ? 4 : 8;
                at -= at % width;
                if (at + width > offset + size) break;
                const std::uint64_t value = words[random() % std::size(words)];
                std::memcpy(image.data() + at, &value, width);  // the low part, on this machine's byte order
                break;
            }
            }
        }
        if (image != whole) images.push_back(std::move(image));
    }
    return images;
}

// How the system loader alone ends with an image, and a file it maps with it outside the checked
// set (neither the image nor one of the system's libraries), if any.
struct RawRun {
    RawEnd end = RawEnd::Loads;
    std::string mapsOutside;
};

// The outcome of one image: the raw load's, and the gated load's where it was made.
struct Outcome {
    RawRun raw;
    bool gated = false;
    Orvena::Testing::ProcessResult held;
};

// Each of `images` is laid in the Windows root's C:\Libraries (`folder`) as `<stem><i>.dll`,
// given to `rawLoad` (with its index) and then, unless the library's own code died there, held
// to this platform's load in the held-load program (`heldArguments(i)` before its path), three
// at a time. The gated load never dies, hangs nor reports a sanitizer error; an image the raw
// load died of before the library's code ran, or mapped a file outside the checked set with, is
// never let through: refused in words naming it.
//
// With `documented`, the other way too: an image the raw load loads whole (and maps nothing from
// outside with) that the gate refuses must be refused by one of those rules, each a row of the
// documentation's tables (its words, and the row), and how many each refused is printed.
struct DocumentedRule {
    const char* words;
    const char* row;
};
std::vector<Outcome> ExpectTheGateLetsNoneThrough(
    const std::vector<std::pair<std::string, std::string>>& images, const fs::path& folder, const std::string& stem,
    const std::function<RawRun(const fs::path&, std::size_t)>& rawLoad,
    const std::function<std::vector<std::string>(std::size_t)>& heldArguments = {},
    const std::vector<DocumentedRule>& documented = {}) {
    std::vector<Outcome> outcomes(images.size());
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> runners;
    for (int runner = 0; runner < 3; ++runner) {
        runners.emplace_back([&] {
            for (std::size_t i = next++; i < images.size(); i = next++) {
                const std::string file = stem + std::to_string(i) + ".dll";
                Lay(folder / file, images[i].second);
                outcomes[i].raw = rawLoad(folder / file, i);
                if (outcomes[i].raw.end != RawEnd::CodeDies) {
                    outcomes[i].gated = true;
                    std::vector<std::string> arguments = heldArguments ? heldArguments(i) : std::vector<std::string>{};
                    arguments.push_back("C:\\Libraries\\" + file);
                    outcomes[i].held = Orvena::Testing::RunProcess(ORV_HELD_LOAD_PROGRAM, arguments, {}, 30);
                }
                fs::remove(folder / file);
            }
        });
    }
    for (auto& runner : runners) runner.join();

    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i].first);
        const Outcome& o = outcomes[i];
        if (!o.gated) continue;
        const std::string named = "C:\\Libraries\\" + stem + std::to_string(i) + ".dll";
        EXPECT_FALSE(o.held.timedOut) << "the gated load never ended";
        EXPECT_EQ(o.held.signal, 0) << "the gated load died of signal " << o.held.signal << ": " << o.held.output;
        EXPECT_THAT(o.held.output, ::testing::Not(HasSubstr("Sanitizer")));
        if (o.raw.end == RawEnd::Kills || !o.raw.mapsOutside.empty()) {
            EXPECT_NE(o.held.exitStatus, 0) << "the system loader alone dies of this image or maps "
                                            << o.raw.mapsOutside << " with it, and the gate let it through: "
                                            << o.held.output;
            EXPECT_THAT(o.held.output, HasSubstr(named)) << "refused, but not in words naming it";
        }
    }
    if (documented.empty()) return outcomes;
    std::map<std::string, std::size_t> refusedBy;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Outcome& o = outcomes[i];
        if (!o.gated || o.raw.end != RawEnd::Loads || !o.raw.mapsOutside.empty() || o.held.signal != 0 || o.held.timedOut ||
            o.held.exitStatus == 0) {
            continue;
        }
        SCOPED_TRACE(images[i].first);
        const auto rule = std::find_if(documented.begin(), documented.end(),
                                       [&](const DocumentedRule& r) { return o.held.output.find(r.words) != std::string::npos; });
        EXPECT_NE(rule, documented.end()) << "the system loader alone loads this image, and the gate refuses it by no "
                                             "documented rule: " << o.held.output;
        if (rule != documented.end()) ++refusedBy[rule->row];
    }
    for (const auto& [row, count] : refusedBy) std::cout << "loaded alone, refused by " << row << ": " << count << "\n";
    return outcomes;
}

std::size_t Count(const std::vector<Outcome>& outcomes, RawEnd end) {
    return static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.raw.end == end; }));
}

// Every image of the library image fuzzer's corpus and a seeded batch of damaged probe
// libraries goes to the system loader alone, in a program of its own, and then, held, to this
// platform's load in another. Whatever kills the loader before it calls the library's own code
// (a signal, its own fatal exit, a sanitizer's report, or no end within its time) must be refused
// in words naming the library before the loader sees it; the gate itself never dies nor hangs on
// any of them. What dies or spins once the library's initializers run is the library's code on
// damaged data, not the loader's: nothing is asked of the gate there, and it is not loaded again.
TEST(LoaderMutationTest, NoImageThatKillsTheLoaderAlonePassesTheGate) {
    constexpr std::uint64_t kSeed = 20261217;
    constexpr std::size_t kMutations = 200;
    std::vector<std::pair<std::string, std::string>> images;
    for (const auto& entry : fs::directory_iterator(ORV_LIBRARY_IMAGE_CORPUS)) {
        images.emplace_back("corpus " + entry.path().filename().string(), Bytes(entry.path()));
    }
    std::sort(images.begin(), images.end());
    const auto mutations = SeededMutations(Bytes(ORV_MODULE_PROBE_A), kSeed, kMutations);
    for (std::size_t i = 0; i < mutations.size(); ++i) {
        images.emplace_back("mutation " + std::to_string(i) + " of seed " + std::to_string(kSeed), mutations[i]);
    }

    Orvena::Testing::ScopedPlatformRoot root;
    const fs::path folder = root.Path() / "drive_c" / "Libraries";
    fs::create_directories(folder);
    const auto outcomes = ExpectTheGateLetsNoneThrough(images, folder, "Image", [](const fs::path& path, std::size_t) {
        return RawRun{RawLoad(path), {}};
    });
    const std::size_t killing = Count(outcomes, RawEnd::Kills);
    EXPECT_GT(killing, 0U) << "the loader alone died of no image: the batch no longer shows anything";
    std::cout << "of " << images.size() << " images the loader alone loads " << Count(outcomes, RawEnd::Loads)
              << ", refuses " << Count(outcomes, RawEnd::Refuses) << ", dies of " << killing
              << "; the library's own code dies of " << Count(outcomes, RawEnd::CodeDies) << "\n";
}

// How the system loader alone ends with the image at `path` in a throwaway process of the program
// that makes the checked loads (its raw mode, `arguments` before it: the same libraries held),
// and whether it maps a file with it outside the checked set: neither the image, nor a file
// beside it (its dependency, checked with it), nor one of the system's libraries.
RawRun RawLoadInTheSameProgram(const fs::path& path, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--raw", path.native()});
    const auto run = Orvena::Testing::RunProcess(ORV_HELD_LOAD_PROGRAM, arguments, {{"LD_DEBUG", "files"}}, 10);
    RawRun result;
    if (!run.timedOut && run.exitStatus == 0) result.end = RawEnd::Loads;
    else if (!run.timedOut && run.exitStatus == 2) result.end = RawEnd::Refuses;
    else result.end = run.output.find("calling init: " + path.native()) != std::string::npos ? RawEnd::CodeDies : RawEnd::Kills;
    // What the process has mapped once the image loaded: "mapped <path>", the path the loader
    // took each file from.
    for (std::size_t at = run.output.find("mapped "); at != std::string::npos; at = run.output.find("mapped ", at + 7)) {
        if (at != 0 && run.output[at - 1] != '\n') continue;
        const std::size_t end = run.output.find('\n', at);
        const fs::path file = run.output.substr(at + 7, (end == std::string::npos ? run.output.size() : end) - at - 7);
        if (file == path || file.parent_path() == path.parent_path() || file == ORV_HELD_LOAD_PROGRAM) continue;
        const std::string text = file.string();
        if (text.starts_with("/lib/") || text.starts_with("/usr/lib/") || text.starts_with("/lib64/") || !file.is_absolute()) continue;
        result.mapsOutside = text;
    }
    return result;
}

// Four digits of `i`, as each image's own late folder is named.
std::string FourDigits(std::size_t i) {
    std::string digits = std::to_string(i % 10000);
    return std::string(4 - digits.size(), '0') + digits;
}

// Seeded images of the probe library that searches along a RUNPATH, each with changes where the
// loader acts at load time (every entry of its dynamic segment, its program headers with PT_TLS
// among their types, its relocations of every type) and the shapes a trial apart cannot see
// (a needed name that is a system file's real name, its RUNPATH searching a folder of the image's
// own where that name is written once the trial has ended; a needed system library the process
// holds from a folder outside the default search; a copy of xmlFree outside the image; a PT_TLS
// image past the file; a second DT_INIT at data), over many seeds. Each is given to the system
// loader alone in a throwaway process of the program that makes the checked loads, linked as the
// orchestrator is and holding that system library, with the late file in its folder; and then,
// its folder empty again, held to this platform's load in another such process, where the late
// file is written right after the trial. An image that kills the first process before the
// library's own code runs (a signal, its fatal exit, a sanitizer's report, no end), or with which
// it maps a file outside the checked set, is never let through by the gate: refused in words
// naming it.
// The gate's rules that refuse what the system loader alone may survive, by where it happened to
// lie or what it happened not to call yet, each with the documentation's row (docs/orchestrator.md).
const std::vector<DocumentedRule> kDocumentedRules = {
    {"lies outside every segment the loader may write", "the place each relocation writes"},
    {"which no linker makes for a library", "copy relocations"},
    {"is the absolute address", "a symbol of section index SHN_ABS"},
    {"outside its code", "initializers and finalizers, IFUNC resolvers"},
    {"which no relocation makes an address of its code", "initializers and finalizers"},
    {"of its own loadable segments", "PT_GNU_RELRO"},
    {"thread-local data", "thread-local data (PT_TLS)"},
    {"bloom words", "hash tables"},
    {"reaches past what is mapped of it", "hash tables, symbol and version tables"},
    {") names symbol ", "a relocation's symbol index"},
    {"(DT_VERSYM)", "each symbol's version index"},
    {"known to be harmless", "an entry of a dynamic segment not among those the gate reads"},
    {"no loadable segment", "an image whose dynamic segment the loader would fault on"},
    {"dynamic segment", "an image whose dynamic segment the loader would fault on"},
    {"the system loader, trying it apart", "the system loader's trial (its immediate binding, its own verdict)"},
    {"it needs ", "what answers a needed name at the load"},
    {"cut short", "an image cut short"},
    {"reaches past the end of its file", "an image cut short"},
};

TEST(LoaderMutationTest, NoChangeTheLoaderActsOnAtLoadTimePassesTheGate) {
    constexpr std::uint64_t kFirstSeed = 1;
    constexpr std::uint64_t kSeeds = 32;
    constexpr std::size_t kPerSeed = 2;
    const auto realName = Orvena::Testing::SystemFileNamedOtherThanItsSoname();
    const auto apart = Orvena::Testing::SystemLibraryOutsideTheDefaultSearch();
    ASSERT_TRUE(realName && apart) << "the system libraries of these shapes are not installed here";
    Orvena::Testing::ScopedPlatformRoot root;
    const fs::path folder = root.Path() / "drive_c" / "Libraries";
    const fs::path late = root.Path() / "late";
    Orvena::Testing::LoaderMutationContext context;
    context.placeholder = "$ORIGIN/" + std::string(ORV_MODULE_PROBE_RUNPATH_PADDING, '_');
    context.search = (late / "0000").string() + ":$ORIGIN";
    context.needed = {realName->first, apart->filename().string()};
    const std::string whole = Bytes(ORV_MODULE_PROBE_ANYWHERE);
    std::vector<std::pair<std::string, std::string>> images;
    for (std::uint64_t seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
        const auto mutations = Orvena::Testing::SeededLoaderMutations(whole, seed, kPerSeed, context);
        for (std::size_t i = 0; i < mutations.size(); ++i) {
            images.emplace_back("change " + std::to_string(i) + " of seed " + std::to_string(seed), mutations[i]);
        }
    }
    ASSERT_EQ(images.size(), kSeeds * kPerSeed);
    // Each image searches a late folder of its own: the same length, so the rest stays in place.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string from = (late / "0000").string();
        if (const std::size_t at = images[i].second.find(from); at != std::string::npos) {
            images[i].second.replace(at, from.size(), (late / FourDigits(i)).string());
        }
        fs::create_directories(late / FourDigits(i));
    }
    fs::create_directories(folder);
    Lay(folder / "libOrvenaModuleProbeDependency.so", Bytes(ORV_MODULE_PROBE_DEPENDENCY));
    const auto arguments = [&](std::size_t i) {
        return std::vector<std::string>{"--hold", apart->string(), "--late", ORV_MODULE_PROBE_DEPENDENCY_OUTSIDE,
                                        (late / FourDigits(i) / realName->first).string()};
    };
    const auto outcomes = ExpectTheGateLetsNoneThrough(images, folder, "Changed", [&](const fs::path& path, std::size_t i) {
        const RawRun run = RawLoadInTheSameProgram(path, arguments(i));
        fs::remove(late / FourDigits(i) / realName->first);
        return run;
    }, arguments, kDocumentedRules);
    const std::size_t killing = Count(outcomes, RawEnd::Kills);
    const auto outside = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.raw.mapsOutside.empty(); });
    EXPECT_GT(killing, 0U) << "the loader alone died of no image: the changes no longer show anything";
    EXPECT_GT(outside, 0) << "the loader alone mapped a file from outside with no image: the changes no longer reach it";
    std::cout << "of " << images.size() << " changed images the loader alone dies of " << killing << " and maps a file "
              << "from outside with " << outside << "\n";
}

}  // namespace
