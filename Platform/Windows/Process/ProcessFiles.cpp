/*
 * Reads a process's files under /proc and takes them apart. ReadProcessFile gathers the whole
 * content and closes its descriptor before any parsing starts, so the stat parser and the string
 * splitter work on a finished text. A failure at any stage travels up as an empty optional. The
 * calls share no state and need no order among themselves.
 */
#include "Platform/Windows/Process/ProcessFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace Platform {
namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    // from_chars skips no blanks and stops at the first character that does not fit, so the end
    // check is what refuses "12x". The value may already be written then; callers must not use it
    // after false.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> ReadProcessFile(pid_t pid, std::string_view name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    // Files under /proc report no usable size, so the content is collected until a read returns 0.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // ESRCH: the process ended between the open and this read.
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
    // The name in parentheses may hold blanks and parentheses itself: fields count from the
    // last ')'. A whole line ends with its newline; anything less was cut short.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || !text.ends_with('\n'))
        return std::nullopt;
    ProcessStat stat;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    rest.remove_suffix(1);
    // fields[0] is field 3 of the line.
    std::vector<std::string_view> fields;
    // The index is the field number less 3: field 4 is fields[1], field 20 is fields[17], field 22
    // is fields[19]. Reading stops there, so later fields are not checked.
    while (!rest.empty() && fields.size() < 20) {
        if (rest.front() != ' ') return std::nullopt;
        rest.remove_prefix(1);
        const std::size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    if (!ParseNumber(fields[1], stat.parent) || !ParseNumber(fields[17], stat.threads) ||
        !ParseNumber(fields[19], stat.startTime))
        return std::nullopt;
    return stat;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
    const auto text = ReadProcessFile(pid, "stat");
    if (!text) return std::nullopt;
    return ParseProcessStat(*text);
}

std::optional<std::vector<std::string>> ReadProcessStrings(pid_t pid, std::string_view name) {
    const auto text = ReadProcessFile(pid, name);
    if (!text) return std::nullopt;
    std::vector<std::string> strings;
    std::size_t start = 0;
    // A zero ends a string rather than separating two: "a\0\0b\0" gives "a", "" and "b", with no
    // empty string at the end. A last string without its zero is kept.
    while (start < text->size()) {
        std::size_t end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        strings.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

}  // namespace Platform
