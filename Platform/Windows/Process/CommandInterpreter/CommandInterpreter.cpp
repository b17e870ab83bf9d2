// The command interpreter stand-in, installed as C:\Windows\System32\cmd.exe of a machine. It
// takes the switches the programs use (/U /Q /D /V:ON /S, ignored here), then the text after
// /C (or /K) with the interpreter's outer-quote rule: a text that starts with a double quote
// loses that quote and the last one. %NAME% is replaced by the variable's value (names ignore
// case; an unknown name stays as written), and the text runs through /bin/sh -c, whose exit
// status becomes this program's. A text that names a batch file (".bat" or ".cmd") runs that
// file as a shell script, found from the current directory as the interpreter finds it. The
// command line is read unsplit (GetCommandLineW), as the interpreter reads its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <string>

#include "Platform/Windows/Process/Process.h"
#include "Platform/Windows/System/WideText.h"

extern char** environ;

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The text after the program's own name.
std::size_t SkipProgram(const std::wstring& commandLine) {
    std::size_t i = 0;
    if (i < commandLine.size() && commandLine[i] == L'"') {
        const std::size_t close = commandLine.find(L'"', 1);
        i = close == std::wstring::npos ? commandLine.size() : close + 1;
    }
    while (i < commandLine.size() && !IsBlank(commandLine[i])) ++i;
    return i;
}

// The command text after /C or /K; none when neither is given.
std::optional<std::wstring> CommandText(const std::wstring& commandLine) {
    std::size_t i = SkipProgram(commandLine);
    for (;;) {
        while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
        if (i + 1 >= commandLine.size() || commandLine[i] != L'/') return std::nullopt;
        const wchar_t letter = std::towupper(commandLine[i + 1]);
        if (letter == L'C' || letter == L'K') {
            i += 2;
            while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
            return commandLine.substr(i);
        }
        while (i < commandLine.size() && !IsBlank(commandLine[i])) ++i;
    }
}

std::wstring StripOuterQuotes(std::wstring text) {
    if (text.empty() || text.front() != L'"') return text;
    text.erase(0, 1);
    const std::size_t last = text.find_last_of(L'"');
    if (last != std::wstring::npos) text.erase(last, 1);
    return text;
}

std::optional<std::wstring> Variable(const std::wstring& name) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::wstring text = Platform::FromUtf8(*entry);
        const std::size_t equals = text.find(L'=');
        if (equals == std::wstring::npos || equals != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < equals && same; ++i) same = std::towupper(text[i]) == std::towupper(name[i]);
        if (same) return text.substr(equals + 1);
    }
    return std::nullopt;
}

std::wstring ExpandVariables(const std::wstring& text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find(L'%', i);
        if (open == std::wstring::npos) break;
        const std::size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos) break;
        out += text.substr(i, open - i);
        const std::wstring name = text.substr(open + 1, close - open - 1);
        const std::optional<std::wstring> value = name.empty() ? std::nullopt : Variable(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: the first "%" stays, and the second may open the next name.
            out += L'%';
            i = open + 1;
        }
    }
    return out + text.substr(std::min(i, text.size()));
}

bool IsBatchFile(const std::string& name) {
    if (name.size() < 5) return false;
    std::string extension = name.substr(name.size() - 4);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct stat info {};
    return (extension == ".bat" || extension == ".cmd") && ::stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "./" keeps a bare name from being read as an option of the shell.
std::string ShellPath(const std::string& name) { return name.find('/') == std::string::npos ? "./" + name : name; }

}  // namespace

int main() {
    const std::optional<std::wstring> command = CommandText(Platform::GetCommandLineW());
    if (!command) {
        std::fprintf(stderr, "cmd: only /C and /K commands are supported here\n");
        return 1;
    }
    const std::string expanded = Platform::ToUtf8(ExpandVariables(StripOuterQuotes(*command)));
    ::unsetenv(Platform::kCommandLineVariable);
    if (IsBatchFile(expanded)) {
        const std::string script = ShellPath(expanded);
        ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        std::perror("cmd: /bin/sh");
        return 9009;
    }
    ::execl("/bin/sh", "sh", "-c", expanded.c_str(), static_cast<char*>(nullptr));
    std::perror("cmd: /bin/sh");
    return 9009;
}
