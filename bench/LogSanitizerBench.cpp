// What the log's secret rule costs per MiB of text: on ordinary JSON (tasks with their
// parameters, some of them secret) and on the shapes that cost a reader the most (long runs of
// backslashes, JSON carried eight strings deep, long keys, long runs of separators, text inside
// quotes read as lines and credentials, XML content that runs to its end tag, a digest's
// parameters, signs written as \u escapes, secret elements read to their own end tags,
// .netrc, YAML blocks and url-encoded pairs, folded credential headers, pairs' values past their
// stops, values before their names, form parts, tokens, private keys and nested elements, runs of
// backslashes after names that make the reader look ahead to a line end), beside a
// plain copy of the same text (whole, as memcpy does it, and character by character, as any reader
// of the text goes). After the run it prints the ordinary text's time as a multiple of the
// copies' (goal at most 10 times the copy by character, for every shape too; a message that is
// JSON whole is the shape "decodedMessage"), each shape's time per byte as a multiple of the
// ordinary text's (goal at most 4), and the time of one line's excerpt of a message of a MiB
// (goal at most a millisecond): objects of many members, many PEM blocks, escaped values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AgentCommon/LogSanitizer.h"

namespace {

using Orvena::Common::LogSanitizer;

constexpr std::size_t kMiB = 1024 * 1024;

// `block` repeated to at least one MiB.
std::string Repeated(const std::string& block) {
    std::string text;
    text.reserve(kMiB + block.size());
    while (text.size() < kMiB) text += block;
    return text;
}

std::string OrdinaryJson() {
    nlohmann::json task{{"guid", "5f0c1a52-4c1e-4b8e-9a57-1d2f0f3c6b10"},
                        {"requestId", 5},
                        {"productCode", "1"},
                        {"actionCode", "507"},
                        {"taskName", "Install package"},
                        {"parameters",
                         {{"path", "C:\\Program Files\\Vendor\\app.msi"},
                          {"arguments", "/quiet /norestart INSTALLDIR=C:\\App"},
                          {"password", "hunter2"},
                          {"ProxyUser", "domain\\user"},
                          {"timeout", 3600},
                          {"url", "https://files.example/packages/app-1.2.3.msi?sig=abc&se=1700000000"}}},
                        {"schedule", {{"startTime", "2035-01-01T00:00:00Z"}, {"repeat", false}}}};
    return Repeated(task.dump() + "\n");
}

// One JSON message of a MiB, read decoded: a list of the ordinary tasks, some values holding
// escaped line ends, slashes and a header list, as a node's answer or a hub message brings them.
std::string DecodedMessage() {
    const std::string ordinary = OrdinaryJson();
    const auto first = nlohmann::ordered_json::parse(ordinary.substr(0, ordinary.find('\n')));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::size_t size = 0;
    for (int n = 0; size < kMiB; ++n) {
        nlohmann::ordered_json task = first;
        task["requestId"] = n;
        task["parameters"]["notes"] = "line one\nline two\tPWD=/home/u https://h.example/a/b";
        task["parameters"]["headers"] = {{"Accept", "application/json"}, {"X-Api-Key", "k"}};
        size += task.dump().size();
        list.push_back(std::move(task));
    }
    return list.dump();
}

// JSON text carried as a string eight times over: quotes behind 255 backslashes.
std::string DeepEscapes() {
    std::string text = R"({"parameters":{"token":"t0k3n","path":"C:\\x","note":"a line\nand another"}})";
    for (int depth = 0; depth < 8; ++depth) text = nlohmann::json{{"request", text}}.dump();
    return Repeated(text);
}

std::string BackslashRuns(std::size_t run) {
    return Repeated(R"({"note":")" + std::string(run, '\\') + R"(","pass=)" + std::string(run, '\\') + R"(x"})");
}

std::string LongKeys() {
    const std::string name(64 * 1024, 'a');
    return Repeated("{\"" + name + " password\":\"s\",\"" + name + "\":\"v\",'" + name + "': 1}");
}

std::string Separators(const std::string& unit) { return Repeated(unit); }

// Pushed tasks whose values are read inside: sentences with a scheme's credentials, settings and
// request lines after escaped line ends, XML over lines and CDATA.
std::string QuotedLines() {
    nlohmann::json task{{"guid", "5f0c1a52-4c1e-4b8e-9a57-1d2f0f3c6b10"},
                        {"parameters",
                         {{"note", "the token is Bearer abc.def ok, Basic dXNlcjpwYXNz"},
                          {"opts", "[db]\nuser=u\npassword=S\nhost=h\nport=5432\n"},
                          {"request", "GET / HTTP/1.1\r\nAuthorization: Digest username=\"u\", response=\"r\"\r\nX: y"},
                          {"config", "<db>\n  <password>\n    S\n  </password>\n  <key><![CDATA[S]]></key>\n</db>"},
                          {"add", "<add key=DbPassword value=S /><add key=DbHost value=h />"},
                          {"child", "<credential><type>t</type><value>S</value></credential>"},
                          {"yaml", "db:\n  password: |\n    S\n  host: h\n"}}}};
    return Repeated(nlohmann::json{{"request", task.dump()}}.dump() + "\n");
}

// One object of some 70,000 members in a MiB: a refused payload as wide as a channel takes.
std::string ManyMembers() {
    std::string text = "{";
    for (int n = 0; text.size() < kMiB - 64; ++n) text += "\"m" + std::to_string(n) + "\":" + std::to_string(n) + ",";
    return text + "\"password\":\"S\"}";
}

// A MiB of complete PEM blocks of private keys, as text and as one JSON string's value.
std::string PemBlocks(bool inAString) {
    const std::string block = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    if (!inAString) return Repeated(block);
    std::string text = "{\"c\":\"";
    while (text.size() < kMiB) text += nlohmann::json(block).dump().substr(1, nlohmann::json(block).dump().size() - 2);
    return text + "\"}";
}

// Values full of escapes: line ends, quotes, characters past ASCII, slashes.
std::string EscapedValues() {
    std::string text = "{";
    for (int n = 0; text.size() < kMiB - 128; ++n) {
        text += "\"v" + std::to_string(n) + R"(":"line\n\"quoted\" caf\u00e9 \/path\/x\tend",)";
    }
    return text + "\"n\":1}";
}

// The ordinary tasks after a byte-order mark.
std::string ByteOrderMark() { return "\xEF\xBB\xBF" + OrdinaryJson(); }

const std::map<std::string, std::string>& Texts() {
    static const std::map<std::string, std::string> texts{
        {"ordinary", OrdinaryJson()},
        {"decodedMessage", DecodedMessage()},
        {"manyMembers", ManyMembers()},
        {"manyPemBlocks", PemBlocks(false)},
        {"manyPemBlocksInAString", PemBlocks(true)},
        {"escapedValues", EscapedValues()},
        {"byteOrderMark", ByteOrderMark()},
        {"backslashes64k", BackslashRuns(64 * 1024)},
        {"backslashes256k", BackslashRuns(256 * 1024)},
        {"depth8", DeepEscapes()},
        {"longKeys", LongKeys()},
        {"colons", Separators(":")},
        {"equals", Separators("=")},
        {"dashes", Separators("-")},
        {"quotes", Separators("\"")},
        {"escapedQuotes", Separators("\\\"")},
        {"apostrophes", Separators("'")},
        {"angles", Separators("<")},
        {"pairs", Separators("a=")},
        {"lines", Separators("a: ")},
        {"urls", Separators("s://")},
        {"keys", Separators("\"a\":")},
        {"quotedLines", QuotedLines()},
        {"escapedLines", Separators("\\na")},
        {"schemes", Separators("Basic ")},
        {"digests", Separators("Digest a=")},
        {"secretTags", Separators("<password>")},
        {"endTags", Separators("<token></")},
        {"cdata", Separators("<key><![CDATA[")},
        {"bareNames", Separators("key=")},
        {"digestHeaders", Separators("Authorization: Digest username=\"u\", response=\"r\"\r\n")},
        {"schemeBlanks", Separators("Bearer\\t")},
        {"escapedBlanks", Separators("Bearer\\u0020")},
        {"escapedSigns", Separators("\\u003cpassword\\u003eS\\u003c/password\\u003e")},
        {"escapedQuotesU", Separators("\\u0022")},
        {"ownEndTags", Separators("<password><b>x</b>S</password>")},
        {"childrenNoEndTag", Separators("<password><b>x</b>")},
        {"hiddenEndTags", Separators("<password><![CDATA[</password>]]>")},
        {"netrc", Separators("machine h login u password S\n")},
        {"yamlBlocks", Separators("password: |\n  S\n  T\n")},
        {"encodedPairs", Separators("token%3D")},
        {"foldedHeaders", Separators("Authorization: Digest a = \"b\",\r\n ")},
        {"headerPairs", Separators("Authorization=x&")},
        {"pairStops", Separators("password=a&amp;")},
        {"pairBlanks", Separators("password=a ")},
        {"wideBlanks", Separators("Bearer\\u3000")},
        {"yamlComments", Separators("password: | # ")},
        {"parts", Separators("name=\"password\" ")},
        {"valuesFirst", Separators("{\"value\":1,")},
        {"membersAfterValues", Separators("\"value\":\"x\",\"a\":\"b\",")},
        {"workingFolders", Separators("PWD=/")},
        {"jwts", Separators("eyJa.eyJb.c ")},
        {"pemBlocks", Separators("-----BEGIN PRIVATE KEY-----\"")},
        {"nestedTags", Separators("<password><password>")},
        {"elementsLeftOpen", Separators("{\"c\":\"<credential>\\\"u\\\" , r=\",\"n\":1}")},
        {"nestedAfterOpen", Separators("<credential>x<token><x><token>a</token></x>S</token>")},
        {"formParts", Separators("--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nx\r\n--c\r\n")},
        {"structureValues", Separators("{\"value\":{\"a\":\"b\"},\"x\":1,\"name\":\"password\"},")},
        {"openStructureValues", Separators("{\"value\":{\"value\":[")},
        {"lookAheadBackslashes", Repeated("<add key=\"DbPassword\" value=\"S\"/>" + std::string(64 * 1024, '\\') + "\n")},
        {"partBackslashes", Repeated("name=\"password\"\r\n\r\n" + std::string(64 * 1024, '\\') + "\n")},
        {"yamlTagBackslashes", Repeated("password: !" + std::string(64 * 1024, '\\') + "\n")},
    };
    return texts;
}

void BM_Copy(benchmark::State& state, const std::string& name) {
    const std::string& text = Texts().at(name);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A copy that reads and writes one character at a time, as any reader of the text must.
void BM_CopyByCharacter(benchmark::State& state, const std::string& name) {
    const std::string& text = Texts().at(name);
    for (auto _ : state) {
        std::string copy;
        copy.reserve(text.size());
        for (const char c : text) {
            copy.push_back(c);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Sanitize(benchmark::State& state, const std::string& name) {
    const std::string& text = Texts().at(name);
    for (auto _ : state) {
        std::string masked = LogSanitizer::Sanitize(text);
        benchmark::DoNotOptimize(masked.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One log line's excerpt of a message of a MiB: what a channel pays per message it quotes.
void BM_Excerpt(benchmark::State& state, const std::string& name) {
    const std::string& text = Texts().at(name);
    for (auto _ : state) {
        std::string excerpt = LogSanitizer::Excerpt(text);
        benchmark::DoNotOptimize(excerpt.data());
    }
}

// Keeps each benchmark's processor time per iteration: on a shared machine it moves less than the
// time on the wall, and every side here runs on one thread.
class CpuTimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    std::map<std::string, double> times;
};

// The messages of a MiB whose excerpt one line quotes.
constexpr const char* kExcerpted[] = {"decodedMessage", "manyMembers", "manyPemBlocks", "manyPemBlocksInAString", "escapedValues"};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_Copy/ordinary", BM_Copy, std::string("ordinary"))->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_CopyByCharacter/ordinary", BM_CopyByCharacter, std::string("ordinary"))
        ->Unit(benchmark::kMicrosecond);
    for (const auto& [name, text] : Texts()) {
        benchmark::RegisterBenchmark(("BM_Sanitize/" + name).c_str(), BM_Sanitize, name)->Unit(benchmark::kMicrosecond);
    }
    for (const char* name : kExcerpted) {
        benchmark::RegisterBenchmark((std::string("BM_Excerpt/") + name).c_str(), BM_Excerpt, std::string(name))
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Times per MiB, and the ratios the goals are stated in.
    const auto perMiB = [&](const std::string& benchmark, const std::string& name) {
        const auto found = reporter.times.find(benchmark);
        if (found == reporter.times.end()) return -1.0;
        return found->second / (static_cast<double>(Texts().at(name).size()) / kMiB);
    };
    const double copy = perMiB("BM_Copy/ordinary", "ordinary");
    const double byCharacter = perMiB("BM_CopyByCharacter/ordinary", "ordinary");
    const double ordinary = perMiB("BM_Sanitize/ordinary", "ordinary");
    if (copy <= 0 || byCharacter <= 0 || ordinary <= 0) return 0;
    std::cout << "copy: " << copy << " us/MiB whole, " << byCharacter << " us/MiB character by character\n";
    std::cout << "ordinary JSON: " << ordinary << " us/MiB, " << ordinary / byCharacter
              << " x a copy character by character (goal at most 10), " << ordinary / copy << " x a whole copy\n";
    double worst = 0;
    for (const auto& [name, text] : Texts()) {
        const double time = perMiB("BM_Sanitize/" + name, name);
        if (time < 0) continue;
        worst = std::max(worst, time / ordinary);
        std::cout << name << ": " << time << " us/MiB, " << time / ordinary << " x ordinary JSON, " << time / byCharacter
                  << " x a copy character by character (goal at most 10)\n";
    }
    for (const char* name : kExcerpted) {
        const auto found = reporter.times.find(std::string("BM_Excerpt/") + name);
        if (found == reporter.times.end()) continue;
        std::cout << "excerpt of " << name << " (" << Texts().at(name).size() << " bytes): " << found->second
                  << " us (goal at most 1000)\n";
    }
    std::cout << "worst shape: " << worst << " x ordinary JSON per byte (goal at most 4)" << std::endl;
    return 0;
}
