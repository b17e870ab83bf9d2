#include "Platform/AgentCommon/HttpDownloader.h"

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/format.hpp>

#include "Base/Common/LogMessage.h"
#include "Platform/AgentCommon/LogSanitizer.h"
#include "Platform/AgentCommon/StringFunctions.h"
#include "Platform/AgentCommon/TextConversions.h"
#include "Platform/AgentCommon/TimedMutexInfo.h"
#include "Platform/AgentCommon/TlsTrust.h"
#include "Platform/AgentCommon/TransferLimits.h"
#include "Platform/Windows/Net/CurlNameLookup.h"

namespace Orvena::Common::IO {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer that moves nothing for this long has stalled.
constexpr long kStallSeconds = 60;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<std::string*>(target);
    const std::size_t length = size * count;
    body.append(data, length);
    return length;
}

CURLcode AddTrust(CURL*, void* context, void*) {
    return LoadAgentTrust(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One GET of `url` with these headers; the body goes to `sink`. Fills the announced length (-1
// when none) and the "Content-Disposition" header. Throws std::runtime_error when the transfer
// fails or the status is outside 2xx, saying so in words when the size limit, the deadline or the
// agent's stop ended it.
struct Transfer {
    using Sink = std::size_t (*)(char*, std::size_t, std::size_t, void*);
    std::int64_t announced = -1;
    std::string disposition;
    long status = 0;
    // 0: no limit on the whole transfer in real time (a quick liveness check sets one).
    std::chrono::milliseconds deadline{0};
    // The most the body may hold; 0 for none (a file, whose deadline then follows its size).
    std::uint64_t limit = 0;
    // The size announced for the body before the transfer (the node's file information); 0 when
    // none was. A body longer than that is not read further: it is not the file announced.
    std::uint64_t expected = 0;

    void Run(const std::string& url, const std::map<std::string, std::string>& headers, Sink sink, void* target) {
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        if (!handle) throw std::runtime_error("cannot start a transfer");
        std::unique_ptr<curl_slist, HeaderListDeleter> list;
        for (const auto& [name, value] : headers) {
            // "Name;" is how the transfer library sends a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* extended = curl_slist_append(list.get(), line.c_str());
            if (!extended) throw std::runtime_error("cannot build the request headers");
            list.release();
            list.reset(extended);
        }
        _sink = sink;
        _target = target;
        _received = 0;
        _cut = Cut::None;
        _stop = TimedMutexInfo::GetHttpMutex()->StopToken();
        _getLength.reset();
        _headerStatus = 0;
        // A body of known size has the deadline of that size; one of unknown size, the deadline of
        // the largest body of its kind, until it announces its own (Progress).
        const std::uint64_t sized = expected > 0 && (limit == 0 || expected < limit) ? expected : limit;
        _deadline.emplace(limit > 0 ? TransferLimits::BoundedDeadline(sized)
                                    : TransferLimits::FileDeadline(expected > 0 ? expected : TransferLimits::kLargestFileBytes));
        _rate.emplace();
        char error[CURL_ERROR_SIZE] = {};
        CURL* curl = handle.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        // Called at least once a second, also while nothing moves: the deadline, the minimum rate
        // and the stop are looked at there.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        if (deadline.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
        // The whole trust comes from the agent's shared store: curl reads no bundle of its own.
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        // The name is looked up by the process's resolver, which the transfer leaves at the
        // connection's limit, the deadline or the stop; libcurl is handed the address found.
        const auto lookupLimit = deadline.count() > 0 ? std::min<std::chrono::milliseconds>(deadline, std::chrono::seconds(kConnectTimeoutSeconds))
                                                      : std::chrono::milliseconds(std::chrono::seconds(kConnectTimeoutSeconds));
        const auto lookup = Platform::LookUpForCurl(curl, url, lookupLimit, [this] { return !_deadline->Passed(); }, _stop);
        if (lookup.end == Platform::CurlNameLookup::End::Left) {
            _cut = _stop.stop_requested() ? Cut::Stop : Cut::Deadline;
            throw std::runtime_error(CutText());
        }
        if (lookup.end == Platform::CurlNameLookup::End::Failed) throw std::runtime_error(lookup.failure);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (_cut != Cut::None) throw std::runtime_error(CutText());
        if (code != CURLE_OK) throw std::runtime_error(error[0] ? error : curl_easy_strerror(code));
        if (status < 200 || status > 299) throw std::runtime_error("HTTP status " + std::to_string(status));
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) announced = length;
        // The agent never asks for a range: a part of the file would be kept as the whole of it.
        if (status == 206) CheckWholeRange();
    }

    // Whether the agent's stop ended the transfer: no failure of the server's.
    bool EndedByStop() const { return _cut == Cut::Stop; }

private:
    enum class Cut { None, Limit, Announced, Longer, Deadline, Slow, Stop };
    Sink _sink = nullptr;
    void* _target = nullptr;
    std::uint64_t _received = 0;
    std::uint64_t _announcedTooLarge = 0;
    // The status, the length and the range the answer's header gives, once read.
    int _headerStatus = 0;
    std::optional<std::uint64_t> _getLength;
    std::optional<std::string> _contentRange;
    Cut _cut = Cut::None;
    std::stop_token _stop;
    std::optional<TransferLimits::Deadline> _deadline;
    std::optional<TransferLimits::MinimumRate> _rate;

    std::string CutText() const {
        switch (_cut) {
        case Cut::Limit:
            return "the answer passed the limit of " + std::to_string(limit) + " bytes that the agent takes of it";
        case Cut::Announced:
            return "the server announces " + std::to_string(_announcedTooLarge) + " bytes, more than the limit of " +
                   std::to_string(limit) + " bytes that the agent takes";
        case Cut::Longer:
            return _getLength ? "the server sends " + std::to_string(*_getLength) + " bytes, not the " +
                                    std::to_string(expected) + " bytes announced for the file: it is given up after " +
                                    std::to_string(_received) + " bytes"
                              : "the server sends more than the " + std::to_string(expected) +
                                    " bytes announced for the file: it is given up after " + std::to_string(_received) +
                                    " bytes";
        case Cut::Deadline:
            return "the transfer passed its deadline of " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(_deadline->Length()).count()) +
                   " s on the whole download (its size at no less than " +
                   std::to_string(TransferLimits::kFloorBytesPerSecond) + " bytes a second): it is given up after " +
                   std::to_string(_received) + " bytes";
        case Cut::Slow:
            return "the transfer moved " + std::to_string(_rate->Moved()) + " bytes in " + std::to_string(_rate->Seconds()) +
                   " s, less than the minimum of " + std::to_string(TransferLimits::kMinimumBytesPerSecond) +
                   " bytes a second: it is given up after " + std::to_string(_received) + " bytes";
        case Cut::Stop:
            return "the agent stops";
        case Cut::None:
            break;
        }
        return {};
    }

    // A partial answer (206) is taken only as the whole file: its range is "bytes 0-(N-1)/N", N the
    // size announced for the file (or, when none was, the size the range itself gives), and the
    // body holds all of it.
    void CheckWholeRange() const {
        if (!_contentRange) throw std::runtime_error("the server answers 206 without a Content-Range");
        const std::string& range = *_contentRange;
        const auto fail = [&](std::uint64_t size) {
            // The server's text, as the log may quote it.
            return std::runtime_error("the server answers 206 with the range \"" + LogSanitizer::Excerpt(range) +
                                      "\", not the whole file" +
                                      (size > 0 ? " of " + std::to_string(size) + " bytes" : std::string()));
        };
        static const std::string kUnit = "bytes ";
        const auto number = [&range](std::size_t& at, char end) -> std::optional<std::uint64_t> {
            const std::size_t stop = end == '\0' ? range.size() : range.find(end, at);
            if (stop == std::string::npos || stop == at) return std::nullopt;
            std::uint64_t value = 0;
            const auto [last, error] = std::from_chars(range.data() + at, range.data() + stop, value);
            if (error != std::errc() || last != range.data() + stop) return std::nullopt;
            at = stop + 1;
            return value;
        };
        if (range.compare(0, kUnit.size(), kUnit) != 0) throw fail(expected);
        std::size_t at = kUnit.size();
        const auto first = number(at, '-');
        const auto lastByte = first ? number(at, '/') : std::nullopt;
        const auto complete = lastByte ? number(at, '\0') : std::nullopt;
        const std::uint64_t size = expected > 0 ? expected : complete.value_or(0);
        if (!complete || size == 0 || *first != 0 || *complete != size || *lastByte != size - 1 || _received != size)
            throw fail(size);
    }

    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        // What a longer body holds past the announced size is never kept: the transfer ends with
        // the piece that passes it (at most one piece of the transfer library's buffer).
        if (transfer.expected > 0 && ((transfer._getLength && *transfer._getLength > transfer.expected) ||
                                      transfer._received + length > transfer.expected)) {
            transfer._received += length;
            transfer._cut = Cut::Longer;
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer.limit > 0 && transfer._received + length > transfer.limit) {
            transfer._cut = Cut::Limit;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer._received += length;
        return transfer._sink(data, size, count, transfer._target);
    }

    static int Progress(void* self, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
        auto& transfer = *static_cast<Transfer*>(self);
        if (transfer._stop.stop_requested()) {
            transfer._cut = Cut::Stop;
            return 1;
        }
        if (total > 0) {
            const auto announced = static_cast<std::uint64_t>(total);
            if (transfer.expected > 0 && announced > transfer.expected) {
                transfer._getLength = announced;
                transfer._cut = Cut::Longer;
                return 1;
            }
            if (transfer.limit > 0 && announced > transfer.limit) {
                transfer._announcedTooLarge = announced;
                transfer._cut = Cut::Announced;
                return 1;
            }
            // A file's deadline follows the size it announces.
            if (transfer.limit == 0) transfer._deadline->SetLength(TransferLimits::FileDeadline(announced));
        }
        if (transfer._deadline->Passed()) {
            transfer._cut = Cut::Deadline;
            return 1;
        }
        if (transfer._rate->Below(transfer._received)) {
            transfer._cut = Cut::Slow;
            return 1;
        }
        return 0;
    }

public:
    static std::size_t ReadHeader(char* data, std::size_t size, std::size_t count, void* self) {
        const std::size_t length = size * count;
        const std::string line(data, length);
        static const std::string kName = "content-disposition:";
        static const std::string kLength = "content-length:";
        static const std::string kRange = "content-range:";
        const auto named = [&line](const std::string& name) {
            return line.size() > name.size() &&
                   std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); });
        };
        auto& transfer = *static_cast<Transfer*>(self);
        if (line.rfind("HTTP/", 0) == 0) {
            // Each answer's header starts with its status line.
            const auto space = line.find(' ');
            transfer._headerStatus = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            transfer._getLength.reset();
            transfer._contentRange.reset();
        } else if (named(kRange)) {
            transfer._contentRange = trim(line.substr(kRange.size()));
        } else if (named(kName)) {
            transfer.disposition = trim(line.substr(kName.size()));
        } else if (named(kLength)) {
            const std::string digits = trim(line.substr(kLength.size()));
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                transfer._getLength = value;
                // A file that says it is longer than announced is not read at all.
                if (transfer.expected > 0 && value > transfer.expected && transfer._headerStatus >= 200 &&
                    transfer._headerStatus < 300) {
                    transfer._cut = Cut::Longer;
                    return 0;
                }
            }
        }
        return length;
    }
};

// One line for a download that did not end well; one the agent's stop ended is no failure.
void LogFailure(const Transfer& transfer, const std::string& address, const std::exception& error) {
    if (transfer.EndedByStop()) {
        LOG_INF(boost::format("Download of %1% ended: the agent stops") % address);
    } else {
        LOG_ERR(boost::format("Download of %1% failed: %2%") % address % error.what());
    }
}

std::size_t WriteFile(char* data, std::size_t size, std::size_t count, void* target) {
    auto& file = *static_cast<std::ofstream*>(target);
    file.write(data, static_cast<std::streamsize>(size * count));
    return file ? size * count : 0;
}

// The last component of the "filename=" that the server gives, without quotes; empty when
// there is none or it names no file.
std::string FileNameOf(const std::string& disposition) {
    static const std::string kFileName = "filename=";
    std::istringstream pieces(disposition);
    for (std::string piece; std::getline(pieces, piece, ';');) {
        piece = trim(piece);
        if (piece.compare(0, kFileName.size(), kFileName) != 0) continue;
        std::string name = piece.substr(kFileName.size());
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        std::replace(name.begin(), name.end(), '\\', '/');
        name = std::filesystem::path(name).filename().string();
        return name == "." || name == ".." ? std::string() : name;
    }
    return {};
}

}  // namespace

HttpDownloader::HttpDownloader(DownloadFileRequestInfo request) : _request(std::move(request)) {}

std::string HttpDownloader::DownloadContent(const std::string& url, const std::map<std::string, std::string>& headers) {
    std::string body;
    Transfer transfer;
    transfer.deadline = _deadline;
    transfer.limit = TransferLimits::kContentBytes;
    try {
        transfer.Run(url, headers, &AppendBody, &body);
    } catch (const std::exception&) {
        _status = transfer.status;
        throw;
    }
    _status = transfer.status;
    return body;
}

HttpContentDownloader::HttpContentDownloader(DownloadFileRequestInfo request) : _request(std::move(request)) {}

std::unique_ptr<DownloadFileResponseInfo> HttpContentDownloader::GenerateDownload(
    const boost::optional<CommunicationsServerInfo>& server) {
    if (!server) {
        LOG_ERR("There is no server to download from");
        return nullptr;
    }
    std::map<std::string, std::string> headers = {{"X_ORVENA_AGENT_VERSION", GetAgentVersion()}};
    if (server->tenantAlias) headers["X-ORVENA-TENANT-ALIAS"] = *server->tenantAlias;
    auto result = std::make_unique<DownloadFileResponseInfo>();
    Transfer transfer;
    transfer.expected = _expected;
    if (_request.destination.empty()) {
        transfer.limit = TransferLimits::kContentBytes;
        try {
            transfer.Run(server->address, headers, &AppendBody, &result->content);
        } catch (const std::exception& error) {
            LogFailure(transfer, server->address, error);
            return nullptr;
        }
        result->size = transfer.announced >= 0 ? transfer.announced : static_cast<std::int64_t>(result->content.size());
        return result;
    }

    const std::filesystem::path folder(_request.destination);
    std::string temporary = (folder / ".download-XXXXXX").string();
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        LOG_ERR(boost::format("Cannot create a file in %1%: %2%") % folder.string() % std::strerror(errno));
        return nullptr;
    }
    ::close(descriptor);
    std::error_code ignored;
    try {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        transfer.Run(server->address, headers, &WriteFile, &file);
        file.close();
        if (!file) throw std::runtime_error("cannot write " + temporary);
        const auto received = static_cast<std::int64_t>(std::filesystem::file_size(temporary));
        if (transfer.announced >= 0 && received != transfer.announced)
            throw std::runtime_error("received " + std::to_string(received) + " of " + std::to_string(transfer.announced) + " bytes");
        std::string name = FileNameOf(transfer.disposition);
        if (name.empty()) name = FileNameOf("filename=" + server->address.substr(0, server->address.find('?')));
        if (name.empty()) name = "download-" + std::to_string(_request.identifier);
        const auto final = folder / name;
        std::filesystem::rename(temporary, final);
        result->filePath = final.string();
        result->size = transfer.announced >= 0 ? transfer.announced : received;
        return result;
    } catch (const std::exception& error) {
        LogFailure(transfer, server->address, error);
        std::filesystem::remove(temporary, ignored);
        return nullptr;
    }
}

}  // namespace Orvena::Common::IO
