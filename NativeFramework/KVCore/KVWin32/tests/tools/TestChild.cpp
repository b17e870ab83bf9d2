// A small program the framework's process and mailslot tests start as a child:
//   args <file> <arguments...>    writes each argument on a line of <file>
//   exit <code>                   exits with <code>
//   sleep <milliseconds> [code]   sleeps, then exits with [code] (0)
//   cwd <file>                    writes the working directory to <file>
//   mailslot <name> <count> <size> <writer>
//                                 writes <count> messages of <size> bytes to the mailslot
//                                 <name>: "<writer>:<index>:" padded with the index's digit
// It carries a version note, read back by the version-resource tests.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Windows/System/LastError.h"
#include "Platform/Windows/Ipc/Mailslot.h"
#include "Platform/Windows/Process/VersionNote.h"
#include "Platform/Windows/System/WideText.h"

ORV_VERSION_NOTE(3, 14, 15, 92);

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string mode = argv[1];
    if (mode == "args" && argc >= 3) {
        std::ofstream out(argv[2], std::ios::binary);
        for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
        return 0;
    }
    if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
    if (mode == "sleep" && argc >= 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return argc >= 4 ? std::atoi(argv[3]) : 0;
    }
    if (mode == "cwd" && argc >= 3) {
        char buffer[4096] = {};
        if (getcwd(buffer, sizeof(buffer)) == nullptr) return 101;
        std::ofstream(argv[2], std::ios::binary) << buffer;
        return 0;
    }
    if (mode == "mailslot" && argc >= 6) {
        const std::wstring name = Platform::FromUtf8(argv[2]);
        const int count = std::atoi(argv[3]);
        const std::size_t size = static_cast<std::size_t>(std::atoi(argv[4]));
        const std::string writer = argv[5];
        for (int i = 0; i < count; ++i) {
            std::string message = writer + ":" + std::to_string(i) + ":";
            message.resize(std::max(size, message.size()), static_cast<char>('0' + i % 10));
            if (!Platform::WriteMailslotW(name.c_str(), message.data(), static_cast<Platform::DWORD>(message.size()))) {
                std::fprintf(stderr, "write %d failed: %u\n", i, Platform::GetLastError());
                return 102;
            }
        }
        return 0;
    }
    return 100;
}
