// A scriptable HTTP(S) server for tests: it stands in for the agent's communication node and for
// the orchestrator's download and distribution servers. See README.md in this folder.
#include "Platform/Asio/BoostAsio.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "Platform/Outside/TestServer/Script.h"

namespace Orvena::TestServer {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Request headers larger than this are refused, as a real server would.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The piece size in which bodies are read and sent, so a large one is not held in memory whole.
constexpr std::size_t kChunkBytes = 64 * 1024;
// How often an answer held at a closed gate looks at the script again.
constexpr auto kGateLook = std::chrono::milliseconds(20);

// Only the script and the record are required. Port 0 lets the system choose a free port, and an
// empty certificate means plain HTTP.
struct Options {
    std::filesystem::path script;
    std::filesystem::path record;
    std::filesystem::path portFile;
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Owns the record's file descriptor and gives out the request numbers. Connection threads share
// one instance.
class Recorder {
public:
    explicit Recorder(const std::filesystem::path& file) : _path(file) {
        // Appending keeps the lines of an earlier run with the same record. Only the file's owner
        // may read or write it.
        _fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (_fd < 0) throw std::runtime_error("cannot open the record " + file.string());
    }
    ~Recorder() { close(_fd); }

    std::uint64_t NextSequence() { return ++_sequence; }
    const std::filesystem::path& Path() const { return _path; }

    // One line per request, written whole so a reader never sees half of it.
    void Write(const nlohmann::json& line) {
        // Received bytes need not be UTF-8; `replace` puts a substitution character in their place
        // where the default would throw.
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // Held until the whole line is out, since a single write may take only part of the text
        // and another thread's line could land in between.
        std::lock_guard lock(_mutex);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(_fd, text.data() + done, text.size() - done);
            // A failed write gives up on the rest of this line; the caller is not told.
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    std::filesystem::path _path;
    int _fd = -1;
    std::mutex _mutex;
    std::atomic<std::uint64_t> _sequence{0};
};

// State common to all connections. It lives in Run, and the connection threads hold references to
// it.
struct Shared {
    Options options;
    Recorder recorder;
    RuleCounter counter;
    std::atomic<std::uint64_t> connections{0};
    // The hub messages sent so far, by id: each goes out once.
    std::mutex hubMutex;
    // Ids are not removed, so a message repeated in the script needs a new id to go out again.
    // Items without an id share the empty one, so just the first of them is sent.
    std::set<std::string> hubSent;
};

struct Request {
    std::string method;
    std::string target;
    std::string version;
    std::string requestLine;
    std::string headerBlock;  // the header lines as received, each ending in CR LF
    HeaderList headers;
};

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Takes the head including its closing blank line. It returns false for a request line with fewer
// than three words or a field without a colon, and the caller then ends the connection.
bool ParseHead(const std::string& head, Request& request) {
    const auto lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    std::istringstream line(request.requestLine);
    if (!(line >> request.method >> request.target >> request.version)) return false;
    // Drops the request line and the final blank line. For "GET / HTTP/1.1", one field "A: b" and
    // the blank line, the head has 24 characters and lineEnd is 14, so 24 - 14 - 4 = 6 remain: "A:
    // b" with its CR LF.
    request.headerBlock = head.substr(lineEnd + 2, head.size() - lineEnd - 4);
    std::size_t at = 0;
    while (at < request.headerBlock.size()) {
        const auto end = request.headerBlock.find("\r\n", at);
        const std::string field = request.headerBlock.substr(at, end - at);
        at = end == std::string::npos ? request.headerBlock.size() : end + 2;
        const auto colon = field.find(':');
        if (colon == std::string::npos) return false;
        request.headers.emplace_back(field.substr(0, colon), Trim(field.substr(colon + 1)));
    }
    return true;
}

// Relies on the JSON library, whose dump throws by default when a string is not valid UTF-8.
bool IsUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::string Hex(const unsigned char* bytes, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Takes a request body in pieces: keeps it in memory up to the script's limit, and in a file
// beside the record beyond it, with its size and SHA-256 digest.
class BodySink {
public:
    BodySink(std::uint64_t keepLimit, bool save, std::filesystem::path spill)
        : _limit(keepLimit), _save(save), _spillPath(std::move(spill)) {
        // The digest runs over the pieces as they arrive, so it covers the whole body even when
        // the bytes are not kept.
        _digest.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(_digest.get(), EVP_sha256(), nullptr);
    }

    void Add(const char* data, std::size_t size) {
        EVP_DigestUpdate(_digest.get(), data, size);
        _size += size;
        // Once the body has gone to the file or been dropped, later pieces must not return to
        // memory even if they would fit. With a limit of 10 and two pieces of 6 bytes, the first
        // is kept and the second, making 12, moves both to the file.
        if (!_spill.is_open() && !_dropped && _kept.size() + size <= _limit) {
            _kept.append(data, size);
            return;
        }
        // Without saving, an oversized body leaves only its size and digest.
        if (!_save) {
            _dropped = true;
            _kept.clear();
            return;
        }
        if (!_spill.is_open()) {
            _spill.open(_spillPath, std::ios::binary);
            // What was kept so far goes first, so the file holds the body from its first byte and
            // in order.
            _spill.write(_kept.data(), static_cast<std::streamsize>(_kept.size()));
            _kept.clear();
        }
        _spill.write(data, static_cast<std::streamsize>(size));
    }

    // The body when it was kept in memory, else empty.
    const std::string& Kept() const { return _kept; }

    // Call once, after the last Add: finishing the digest ends the context's use. Kept stays valid
    // afterwards.
    void Describe(nlohmann::json& line) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(_digest.get(), digest, &length);
        line["bodySize"] = _size;
        line["bodySha256"] = Hex(digest, length);
        if (_spill.is_open()) {
            // Closed before its path is reported, so the buffered bytes are written by the time a
            // reader learns of the file.
            _spill.close();
            line["bodyFile"] = _spillPath.string();
        } else if (!_dropped) {
            line["bodyBase64"] = Base64(_kept);
            // The text form is an extra for easy reading and appears only for valid UTF-8; the
            // base64 form is exact for any bytes.
            if (IsUtf8(_kept)) line["body"] = _kept;
        }
    }

private:
    static std::string Base64(const std::string& bytes) {
        // Four characters for every three bytes begun, plus the terminator EVP_EncodeBlock writes.
        // For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize cuts the
        // terminator off.
        std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        text.resize(static_cast<std::size_t>(n));
        return text;
    }

    struct DigestFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::uint64_t _limit;
    bool _save;
    bool _dropped = false;
    std::filesystem::path _spillPath;
    std::string _kept;
    std::ofstream _spill;
    std::uint64_t _size = 0;
    std::unique_ptr<EVP_MD_CTX, DigestFree> _digest;
};

// Used when a rule gives no reason of its own. Codes not listed get the word "Status", so the
// status line still has a reason.
std::string DefaultReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The file a served folder holds for the rest of the target, or nothing when the name would
// leave the folder.
std::optional<std::filesystem::path> FileInFolder(const Rule& rule, const std::string& target) {
    std::string rest = target.substr(0, target.find('?'));
    // The minimum keeps substr within range when the path is shorter than the prefix.
    if (rule.prefix) rest = rest.substr(std::min(rest.size(), rule.prefix->size()));
    // Leading slashes go, then "." and ".." are folded. With prefix "/files/", the target
    // "/files/a/../b.txt?x=1" becomes "b.txt"; a ".." still in front after folding points above
    // the folder.
    const std::filesystem::path relative = std::filesystem::path(rest).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    const auto path = *rule.serveFolder / relative;
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    return path;
}

// Serves the requests of one client in turn, with blocking calls on its own thread. It works alike
// for a plain socket and a TLS stream, neither of which it owns.
template <typename Stream>
class Connection {
public:
    Connection(Shared& shared, Stream& stream, std::uint64_t id, bool tls)
        : _shared(shared), _stream(stream), _id(id), _tls(tls), _buffer(kMaxHeaderBytes) {}

    // Set when the last request asked to become a hub connection: its head as received.
    std::optional<std::string> upgradeRequest;

    // Returns when the connection is to end or has asked to become a hub connection; the caller
    // tells the two apart by `upgradeRequest`.
    void Serve() {
        while (true) {
            Request request;
            if (!ReadHead(request)) return;
            const std::uint64_t sequence = _shared.recorder.NextSequence();
            // Read anew for each request, so a test can change the answers while the server runs.
            const Script script = LoadScript(_shared.options.script);
            // A client that sends this header may hold back its body until the interim answer
            // arrives, so it must go out before ReadBody.
            if (auto expect = FindHeader(request.headers, "Expect"); expect && *expect == "100-continue") {
                Write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            nlohmann::json line{{"seq", sequence},        {"connection", _id},       {"tls", _tls},
                                {"method", request.method}, {"target", request.target}, {"version", request.version},
                                {"requestLine", request.requestLine}, {"headerBlock", request.headerBlock}};
            nlohmann::json headers = nlohmann::json::array();
            for (const auto& [name, value] : request.headers) headers.push_back({name, value});
            line["headers"] = headers;
            // The sequence number keeps the names apart: request 12 with the record "r.log" spills
            // to "r.log.12.body".
            const auto spill = _shared.recorder.Path().string() + "." + std::to_string(sequence) + ".body";
            BodySink body(script.keepBodyLimit, script.saveBodies, spill);
            // A body cut off early ends the connection without a line in the record.
            if (!ReadBody(request, body)) return;
            body.Describe(line);
            if (auto upgrade = FindHeader(request.headers, "Upgrade");
                script.hub && upgrade && strcasecmp(upgrade->c_str(), "websocket") == 0) {
                line["rule"] = "hub";
                _shared.recorder.Write(line);
                // The head was already taken out of the buffer, so it is put together again for
                // the WebSocket layer to parse.
                upgradeRequest = request.requestLine + "\r\n" + request.headerBlock + "\r\n";
                return;
            }
            // A body that was spilled or dropped is empty here, so a rule with `bodyContains` text
            // does not match it.
            const auto rule = _shared.counter.Pick(script, {request.method, request.target, request.headers, body.Kept()});
            // The key starts with the rule's position, followed by its JSON: 3{"path":"/a"} is
            // recorded as "3". A request no rule took is recorded with null.
            line["rule"] = rule ? nlohmann::json(rule->key.substr(0, rule->key.find('{'))) : nlohmann::json(nullptr);
            // Recorded before the gate, the delay and the answer, so a client that has its answer
            // can already find the request in the record.
            _shared.recorder.Write(line);

            if (!rule) {
                Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            // Gate, then delay, then action: a rule that closes or stalls also waits for its gate
            // and delay first.
            if (rule->gate) WaitForGate(*rule->gate);
            if (rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
            if (rule->action == RequestAction::Close) return;
            if (rule->action == RequestAction::Stall) {
                DrainUntilClosed();
                return;
            }
            const bool keepOpen = Answer(*rule, request);
            const auto connection = FindHeader(request.headers, "Connection");
            // Otherwise the loop goes on to read the next request on the same connection.
            if (!keepOpen || rule->closeAfter || (connection && strcasecmp(connection->c_str(), "close") == 0)) return;
        }
    }

    // Holds the connection without answering until the peer gives up.
    void DrainUntilClosed() {
        std::array<char, 4096> scratch;
        boost::system::error_code error;
        while (!error) _stream.read_some(asio::buffer(scratch), error);
    }

private:
    // Holds the answer while the script lists `gate` as closed; the request is in the record
    // already, so a test sees what is being held.
    void WaitForGate(const std::string& gate) {
        while (true) {
            // Reloads the script on every look, so removing the gate's name from `closedGates`
            // lets the answer go. The rule itself was picked earlier and does not change with the
            // reload.
            const auto closed = LoadScript(_shared.options.script).closedGates;
            if (std::find(closed.begin(), closed.end(), gate) == closed.end()) return;
            std::this_thread::sleep_for(kGateLook);
        }
    }

    bool ReadHead(Request& request) {
        boost::system::error_code error;
        // May read past the blank line; `size` counts only up to its end, and the rest stays in
        // the buffer for the body or the next request. When the buffer is full without a blank
        // line, this fails and the connection ends.
        const std::size_t size = asio::read_until(_stream, _buffer, "\r\n\r\n", error);
        if (error) return false;
        std::string head(asio::buffers_begin(_buffer.data()), asio::buffers_begin(_buffer.data()) + static_cast<long>(size));
        _buffer.consume(size);
        return ParseHead(head, request);
    }

    // Bytes of the body: first what the header read took in beyond the header, then the socket.
    std::size_t ReadSome(char* into, std::size_t most, boost::system::error_code& error) {
        if (_buffer.size() > 0) {
            const std::size_t n = asio::buffer_copy(asio::buffer(into, most), _buffer.data());
            _buffer.consume(n);
            return n;
        }
        return _stream.read_some(asio::buffer(into, most), error);
    }

    // Adds exactly `size` bytes to the sink, or returns false if the connection ends first.
    bool ReadExactly(std::uint64_t size, BodySink& body) {
        std::vector<char> chunk(kChunkBytes);
        while (size > 0) {
            boost::system::error_code error;
            // Capped at what is left, so bytes of a following request stay in the buffer.
            const std::size_t n = ReadSome(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk.size())), error);
            // Bytes that arrive together with an error still count; the next read then reports the
            // error without any.
            if (error && n == 0) return false;
            body.Add(chunk.data(), n);
            size -= n;
        }
        return true;
    }

    bool ReadLine(std::string& line) {
        boost::system::error_code error;
        const std::size_t size = asio::read_until(_stream, _buffer, "\r\n", error);
        if (error) return false;
        // `size` includes the CR LF, which the 2 cuts off.
        line.assign(asio::buffers_begin(_buffer.data()), asio::buffers_begin(_buffer.data()) + static_cast<long>(size) - 2);
        _buffer.consume(size);
        return true;
    }

    // The body's extent comes from chunked encoding first, then from Content-Length. With neither
    // header there is no body, and nothing is read.
    bool ReadBody(const Request& request, BodySink& body) {
        if (auto encoding = FindHeader(request.headers, "Transfer-Encoding"); encoding && *encoding == "chunked") {
            while (true) {
                std::string line;
                if (!ReadLine(line)) return false;
                // Chunk sizes are hexadecimal: "1a" announces 26 bytes. Parsing stops at the first
                // other character, so an extension after ';' is ignored.
                const std::uint64_t size = std::stoull(line, nullptr, 16);
                if (size == 0) {
                    // Trailer lines after the last chunk are read and discarded up to the empty
                    // line, so the next request starts at the right place.
                    while (ReadLine(line) && !line.empty()) {
                    }
                    return true;
                }
                // The extra ReadLine takes the CR LF that follows each chunk's data.
                if (!ReadExactly(size, body) || !ReadLine(line)) return false;
            }
        }
        if (auto length = FindHeader(request.headers, "Content-Length")) return ReadExactly(std::stoull(*length), body);
        return true;
    }

    // The error is dropped: on a broken connection the next read fails and ends the loop.
    void Write(const std::string& text) {
        boost::system::error_code error;
        asio::write(_stream, asio::buffer(text), error);
    }

    // Sends the answer; false when the connection must close after it.
    bool Answer(const Rule& rule, const Request& request) {
        std::optional<std::filesystem::path> file = rule.bodyFile;
        int status = rule.status;
        if (rule.serveFolder) {
            file = FileInFolder(rule, request.target);
            // Nothing to serve turns the answer into a 404 whatever status the rule names.
            if (!file) status = 404;
        }
        // Later sources override earlier ones: the inline body, then the file, then `bodySize`. A
        // 100-byte file with `bodySize` 40 sends its first 40 bytes. A missing file in a served
        // folder sends none.
        std::uint64_t size = rule.body.size();
        if (file) size = std::filesystem::file_size(*file);
        if (rule.bodySize) size = *rule.bodySize;
        if (rule.serveFolder && !file) size = 0;

        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           (rule.reason.empty() ? DefaultReason(status) : rule.reason) + "\r\n";
        bool lengthGiven = false;
        for (const auto& [name, value] : rule.headers) {
            head += name + ": " + value + "\r\n";
            // A length among the rule's own headers replaces the computed one, so the head does
            // not carry two.
            lengthGiven = lengthGiven || strcasecmp(name.c_str(), "Content-Length") == 0;
        }
        if (rule.trickleBytesPerSecond) {
            // A trickled body has no end of its own, so a length is stated only when the rule
            // gives one.
            if (!lengthGiven && rule.contentLength) head += "Content-Length: " + std::to_string(*rule.contentLength) + "\r\n";
            head += "\r\n";
            Trickle(rule, head, request.method != "HEAD");
            return false;
        }
        if (!lengthGiven && !rule.noContentLength) {
            // The rule may announce another length than is sent. With a 10-byte body and
            // `contentLength` 100, the client gets 10 bytes and then the end of the connection, as
            // in a broken download.
            head += "Content-Length: " + std::to_string(rule.contentLength.value_or(size)) + "\r\n";
        }
        head += "\r\n";
        boost::system::error_code error;
        asio::write(_stream, asio::buffer(head), error);
        if (error) return false;
        // A HEAD request gets the same head, length included, but no body.
        if (request.method != "HEAD") {
            if (file) {
                std::ifstream in(*file, std::ios::binary);
                std::vector<char> chunk(kChunkBytes);
                std::uint64_t left = size;
                while (left > 0 && in && !error) {
                    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size())));
                    const auto n = static_cast<std::size_t>(in.gcount());
                    // The file can end before `left` reaches zero, when `bodySize` is larger than
                    // the file.
                    if (n == 0) break;
                    asio::write(_stream, asio::buffer(chunk.data(), n), error);
                    left -= n;
                }
            } else if (rule.bodySize) {
                // Generated bytes: a repeating pattern that is not all one value, so a shifted or
                // dropped chunk shows in a digest.
                std::vector<char> chunk(kChunkBytes);
                // The second term shifts the pattern by one every 251 bytes: index 1 gives 7, and
                // index 251 gives 1757 + 1 = 1758, whose low byte is 222. The same chunk is sent
                // over and over, so the byte at body offset 65536 equals the first.
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
                std::uint64_t left = size;
                while (left > 0 && !error) {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                    asio::write(_stream, asio::buffer(chunk.data(), n), error);
                    left -= n;
                }
            } else {
                asio::write(_stream, asio::buffer(rule.body), error);
            }
        }
        // A short body or one without a length ends with the connection.
        return !error && !rule.noContentLength && (!rule.contentLength || *rule.contentLength == size);
    }

    // Sends the head (at once, or at the rule's pace with trickleHead), then, with `body`, bytes
    // at the rule's pace until the client closes the connection.
    void Trickle(const Rule& rule, const std::string& head, bool body) {
        // A rate of 10 gives 100000 microseconds between bytes. Above one million the division
        // gives 0 and there is no pause.
        const auto pause = std::chrono::microseconds(1'000'000 / *rule.trickleBytesPerSecond);
        boost::system::error_code error;
        const auto sendByte = [&](char byte) {
            asio::write(_stream, asio::buffer(&byte, 1), error);
            std::this_thread::sleep_for(pause);
        };
        if (rule.trickleHead) {
            for (std::size_t i = 0; i < head.size() && !error; ++i) sendByte(head[i]);
        } else {
            asio::write(_stream, asio::buffer(head), error);
        }
        // The letters a to z in turn, so byte 27, counted from 0, is 'b'. Without a body the loop
        // does not start.
        for (std::uint64_t i = 0; body && !error; ++i) sendByte(static_cast<char>('a' + i % 26));
        // The head alone (a HEAD): the connection is held until the client gives up.
        if (!error) DrainUntilClosed();
    }

    Shared& _shared;
    Stream& _stream;
    std::uint64_t _id;
    bool _tls;
    asio::streambuf _buffer;
};

namespace websocket = boost::beast::websocket;

// How often a hub connection looks at the script for messages to send and drops to make.
constexpr auto kHubTick = std::chrono::milliseconds(20);
// Ends each hub message; one WebSocket message may hold several hub messages or only part of one.
constexpr char kRecordSeparator = '\x1e';

// One hub connection: answers the handshake and pings, records every message received, sends
// the script's messages and drops the connection when the script says so. Reads and writes are
// asynchronous on a context of the connection's own, so that a TLS stream is never read and
// written from two threads.
template <typename Stream>
class Hub {
public:
    Hub(Shared& shared, websocket::stream<Stream&>& ws, asio::io_context& io, std::uint64_t id, bool tls)
        : _shared(shared), _ws(ws), _timer(io), _id(id), _tls(tls) {}

    // The first read and the first timer wait must be started before io.run, which returns as soon
    // as no work is left. That happens after Close, when neither chain starts anew, so "closed" is
    // recorded last.
    void Run(asio::io_context& io) {
        Record({{"hub", "open"}});
        Read();
        Tick();
        io.run();
        Record({{"hub", "closed"}});
    }

private:
    void Record(nlohmann::json line) {
        line["connection"] = _id;
        line["tls"] = _tls;
        _shared.recorder.Write(line);
    }

    // Starts one read, whose handler starts the next, so there is one read under way at a time.
    void Read() {
        _ws.async_read(_buffer, [this](boost::system::error_code error, std::size_t) {
            if (error) {
                Close();
                return;
            }
            // Collected across reads: if "A", a separator and "B" arrive, A is handled now and B
            // waits for its own separator.
            _pending += boost::beast::buffers_to_string(_buffer.data());
            _buffer.consume(_buffer.size());
            for (auto end = _pending.find(kRecordSeparator); end != std::string::npos; end = _pending.find(kRecordSeparator)) {
                const std::string record = _pending.substr(0, end);
                _pending.erase(0, end + 1);
                Record({{"hub", "frame"}, {"text", record}});
                Handle(record);
            }
            Read();
        });
    }

    // Text that is not a JSON object is ignored, though it is already in the record.
    void Handle(const std::string& record) {
        const auto message = nlohmann::json::parse(record, nullptr, false);
        if (!message.is_object()) return;
        if (!_handshaken && message.contains("protocol")) {
            const Script script = LoadScript(_shared.options.script);
            // `_handshaken` stays false after a refusal, so no script messages go out, and the
            // connection stays open until the client or the script ends it.
            if (script.hub && script.hub->refuseHandshake) {
                Queue(R"({"error":"handshake refused by the test hub"})");
                return;
            }
            _handshaken = true;
            Queue(script.hub && script.hub->handshakeAnswer ? script.hub->handshakeAnswer->Spelled() : std::string("{}"));
            return;
        }
        // Type 6 is a ping, answered in kind.
        if (message.value("type", 0) == 6) Queue(R"({"type":6})");
    }

    void Tick() {
        _timer.expires_after(kHubTick);
        _timer.async_wait([this](boost::system::error_code error) {
            // Cancelling does not reach a wait that has already finished, so `_closed` is checked
            // as well. Returning without a new Tick ends the timer chain.
            if (error || _closed) return;
            const Script script = LoadScript(_shared.options.script);
            // Connections are numbered from 1 across the whole server, so `dropUpTo` 3 drops hub
            // connections 1 to 3 and lets a client that reconnects as number 4 stay. The default 0
            // drops none.
            if (script.hub && _id <= script.hub->dropUpTo) {
                Record({{"hub", "dropped"}});
                Close();
                return;
            }
            if (script.hub && _handshaken) {
                for (const auto& item : script.hub->send) {
                    {
                        std::lock_guard lock(_shared.hubMutex);
                        // `insert` tells whether the id is new. The set is shared, so an item goes
                        // to whichever hub connection reaches it first, and the others skip it.
                        if (!_shared.hubSent.insert(item.id).second) continue;
                    }
                    Record({{"hub", "sent"}, {"id", item.id}});
                    if (!item.text) {
                        Queue(item.message.dump());
                    } else if (item.frames > 0) {
                        // Frames go out one by one as the last is written: a long stream is never
                        // held whole.
                        _streamFrame = item.text->Spelled() + (item.separator ? std::string(1, kRecordSeparator) : std::string());
                        // One frame is queued here and WriteNext supplies the rest: with 3 frames,
                        // 2 are left. An item with text and 0 frames counts as sent, but nothing
                        // goes out.
                        _streamLeft = item.frames - 1;
                        _outbox.push_back(_streamFrame);
                        if (!_writing) WriteNext();
                    }
                }
            }
            Tick();
        });
    }

    void Queue(std::string text) {
        _outbox.push_back(std::move(text) + kRecordSeparator);
        // A WebSocket stream allows one write at a time. While one is under way the text just
        // waits in the outbox, and the write's handler picks it up.
        if (!_writing) WriteNext();
    }

    void WriteNext() {
        _writing = true;
        // The front element is the buffer being sent, so it stays in the queue until the handler
        // runs. Appending to a deque does not move its elements.
        _ws.async_write(asio::buffer(_outbox.front()), [this](boost::system::error_code error, std::size_t) {
            _outbox.pop_front();
            if (error) {
                Close();
                return;
            }
            // The next stream frame is added only when the outbox is empty, so ping answers queued
            // meanwhile go out between frames and memory holds one frame at a time.
            if (_outbox.empty() && _streamLeft > 0) {
                --_streamLeft;
                _outbox.push_back(_streamFrame);
            }
            if (_outbox.empty()) _writing = false;
            else WriteNext();
        });
    }

    // Ends the connection at once, as a hub that goes away does.
    void Close() {
        // Reached from the read, the write and the timer, so later calls must do nothing.
        if (_closed) return;
        _closed = true;
        _timer.cancel();
        boost::system::error_code ignored;
        // Closes the socket itself without a WebSocket closing handshake. The read still waiting
        // then fails, which lets io.run return.
        boost::beast::get_lowest_layer(_ws).close(ignored);
    }

    Shared& _shared;
    websocket::stream<Stream&>& _ws;
    asio::steady_timer _timer;
    std::uint64_t _id;
    bool _tls;
    boost::beast::flat_buffer _buffer;
    // Received text that still lacks its separator.
    std::string _pending;
    // Messages waiting to be written; the front one is being sent while `_writing` is true.
    std::deque<std::string> _outbox;
    std::string _streamFrame;
    std::uint64_t _streamLeft = 0;
    bool _writing = false;
    bool _handshaken = false;
    bool _closed = false;
};

// Moves the connection onto a context of its own and serves it as a hub connection.
template <typename Stream>
void RunHub(Shared& shared, tcp::socket& socket, Stream& stream, const std::string& upgrade, std::uint64_t id, bool tls) {
    asio::io_context io;
    boost::system::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) return;
    // Takes the descriptor out of the socket object without closing it, so it can be attached to
    // the new context. The protocol is asked for beforehand because the old object no longer has
    // an endpoint afterwards.
    const auto handle = socket.release(error);
    if (error) return;
    // `stream` refers to this socket object, so the TLS layer follows it onto the new context.
    socket = tcp::socket(io, protocol, handle);
    websocket::stream<Stream&> ws(stream);
    // Parses the saved request head in place of reading one from the socket, then sends the
    // upgrade answer.
    ws.accept(asio::buffer(upgrade), error);
    if (error) {
        shared.recorder.Write({{"connection", id}, {"tls", tls}, {"hub", "upgradeError"}, {"error", error.message()}});
        return;
    }
    ws.text(true);
    Hub<Stream>(shared, ws, io, id, tls).Run(io);
}

// Body of one connection's thread; it owns the socket. A null `tls` means plain HTTP.
void Serve(Shared& shared, ssl::context* tls, tcp::socket socket) {
    const std::uint64_t id = ++shared.connections;
    const Script script = LoadScript(shared.options.script);
    boost::system::error_code ignored;
    // Decided from the script before any TLS handshake, so closing and stalling also act on a TLS
    // client at the TCP level.
    if (script.accept == AcceptAction::Close) {
        socket.close(ignored);
        return;
    }
    if (script.accept == AcceptAction::Stall) {
        Connection<tcp::socket>(shared, socket, id, false).DrainUntilClosed();
        return;
    }
    if (tls == nullptr) {
        Connection<tcp::socket> connection(shared, socket, id, false);
        connection.Serve();
        if (connection.upgradeRequest) {
            RunHub(shared, socket, socket, *connection.upgradeRequest, id, false);
            return;
        }
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        return;
    }
    // Holds the socket by reference and not by value, which is what lets RunHub exchange the
    // socket underneath it.
    ssl::stream<tcp::socket&> stream(socket, *tls);
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::server, error);
    if (error) {
        // No request was read, so the line carries the connection number but no `seq`.
        shared.recorder.Write({{"connection", id}, {"tls", true}, {"handshakeError", error.message()}});
        return;
    }
    Connection<ssl::stream<tcp::socket&>> connection(shared, stream, id, true);
    connection.Serve();
    if (connection.upgradeRequest) {
        RunHub(shared, socket, stream, *connection.upgradeRequest, id, true);
        return;
    }
    // The TLS closing message has to go out while the TCP connection is still open.
    stream.shutdown(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    // Arguments are read as pairs of name and value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--script") options.script = value;
        else if (name == "--record") options.record = value;
        else if (name == "--port-file") options.portFile = value;
        else if (name == "--address") options.address = value;
        else if (name == "--port") options.port = static_cast<unsigned short>(std::stoul(value));
        else if (name == "--certificate") options.certificate = value;
        else if (name == "--key") options.key = value;
        else throw std::invalid_argument("unknown option " + name);
    }
    if (options.script.empty() || options.record.empty()) throw std::invalid_argument("--script and --record are required");
    return options;
}

// Written to a temporary name and renamed, so a waiting test never reads half a number.
void PublishPort(const Options& options, unsigned short port) {
    // `endl` flushes, so a parent process reading through a pipe sees the port at once.
    std::cout << "LISTENING " << port << std::endl;
    if (options.portFile.empty()) return;
    const auto temporary = options.portFile.string() + ".tmp";
    std::ofstream(temporary) << port << "\n";
    std::filesystem::rename(temporary, options.portFile);
}

int Run(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    // The recorder holds a mutex and cannot be moved; being a temporary, it is built directly in
    // its member.
    Shared shared{options, Recorder(options.record), {}, {}, {}, {}};
    std::unique_ptr<ssl::context> tls;
    if (!shared.options.certificate.empty()) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        tls->use_certificate_chain_file(shared.options.certificate.string());
        tls->use_private_key_file(shared.options.key.string(), ssl::context::pem);
    }
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::make_address(shared.options.address), shared.options.port);
    tcp::acceptor acceptor(io, endpoint);
    // The acceptor is already listening, so a client can connect as soon as it knows the port.
    // Asking the endpoint gives the real number when port 0 was requested.
    PublishPort(shared.options, acceptor.local_endpoint().port());
    while (true) {
        tcp::socket socket(io);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (error) continue;
        // One detached thread per connection lets a stalled or gated one wait without holding up
        // others. The thread takes the socket over but only borrows `shared` and the TLS context,
        // which must outlive it.
        std::thread(Serve, std::ref(shared), tls.get(), std::move(socket)).detach();
    }
}

}  // namespace
}  // namespace Orvena::TestServer

// The accept loop has no normal end, so 2 is returned when starting up fails, for example on a bad
// option or a port in use.
int main(int argc, char** argv) {
    try {
        return Orvena::TestServer::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "TestServer: " << e.what() << std::endl;
        return 2;
    }
}
