#pragma once
// The common library's file-watcher record: what to call, and on which path and with which
// settings, when a watched file changes. The agent watches no files through it; it compiles the
// copy members for the module libraries that carry one. A plain value: a copy holds its own
// copy of the callback's target.
#include <cstdint>
#include <functional>
#include <string>

namespace Orvena::Common {

class FileWatcher {
public:
    using Callback = std::function<void(const std::wstring& path)>;

    FileWatcher() = default;
    FileWatcher(Callback callback, std::uint32_t value1, std::uint32_t value2, std::wstring watchedPath,
                std::uint32_t value3)
        : _callback(std::move(callback)), _value1(value1), _value2(value2), _watchedPath(std::move(watchedPath)),
          _value3(value3) {}
    FileWatcher(const FileWatcher&);
    FileWatcher& operator=(const FileWatcher&);

    const Callback& GetCallback() const { return _callback; }
    std::uint32_t Value1() const { return _value1; }
    std::uint32_t Value2() const { return _value2; }
    const std::wstring& WatchedPath() const { return _watchedPath; }
    std::uint32_t Value3() const { return _value3; }

private:
    Callback _callback;
    std::uint32_t _value1 = 0;
    std::uint32_t _value2 = 0;
    std::wstring _watchedPath;
    std::uint32_t _value3 = 0;
};

}  // namespace Orvena::Common
