// Latency of the chat archive: one Append, and one Page of 100 entries at depths of 1k, 100k
// and 1M messages (newest page and a page from the middle), beside plain SQLite inserts and
// selects of rows of the same size, with the same settings and the same query. The difference
// is what sealing, opening and checking the entries cost.
//
// Deep archives are filled straight through SQLite in one transaction with one sealed payload
// repeated: every row still has to be opened when it is read.

#include "internal/accounts/chat_archive.h"
#include "internal/accounts/chat_archive_sql.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/folders.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Exactly 64 characters: fill and the plain benchmarks bind it with a fixed length of 64, and
// sealedPayload uses it as the protection context, so changing its length breaks both.
const std::string kConversation(64, 'c');
const std::string kText(160, 'm'); // a typical chat line

// The temporary folder made in main; every depth's archive and plain database lives under it, and
// it is removed at the end.
std::string g_root;
// Keys look like "page-ours-1000-500"; operator[] on a missing key gives 0, which report takes as
// a benchmark filtered out.
std::map<std::string, double> g_nanoseconds; // per operation

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "chat_archive: %s\n", what.c_str());
    std::exit(1);
}

// Builds one JSON entry around kText and seals it in the user scope; any failure ends the run
// through die.
std::string sealedPayload()
{
    std::string plain = R"({"number":0,"from":"remote","text":")" + kText + "\"}";
    auto sealed = platform::SystemDataProtection().protect(
        plain, platform::ProtectionScope::User, kConversation);
    if (!sealed)
        die(sealed.error().describe());
    return *sealed;
}

sqlite3 *openRaw(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK
        || sqlite3_exec(db, accounts::chat_sql::kSettings, nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_exec(db, accounts::chat_sql::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        die("cannot open " + path);
    return db;
}

// Adds rows of the given payload in one transaction.
void fill(sqlite3 *db, std::size_t rows, const std::string &payload)
{
    // One transaction, so a million rows commit once instead of syncing after every insert.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, accounts::chat_sql::kInsert, -1, &stmt, nullptr);
    for (std::size_t i = 0; i < rows; ++i) {
        // SQLITE_STATIC is enough because kConversation and payload outlive each step.
        sqlite3_bind_text(stmt, 1, kConversation.data(), 64, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, 1704067200);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            die("fill failed");
        // Reset lets the one prepared statement run again for the next row.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        die("commit failed");
}

template<class Fn>
void measure(benchmark::State &state, const std::string &key, Fn &&fn)
{
    std::int64_t count = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        fn();
        ++count;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    g_nanoseconds[key] = count > 0 ? ns / static_cast<double>(count) : 0;
}

// One archive and one plain database of the same depth.
struct Depth
{
    std::unique_ptr<accounts::ChatArchive> archive;
    sqlite3 *plain = nullptr;
};

// Built once per row count and cached in a static map; a non-null archive marks a finished entry,
// so the costly fill happens only on the first call for that depth, e.g. depth(1000) under
// "<root>/depth-1000".
Depth &depth(std::size_t rows)
{
    static std::map<std::size_t, Depth> depths;
    auto &d = depths[rows];
    if (d.archive)
        return d;
    const std::string state = g_root + "/depth-" + std::to_string(rows);
    {
        auto opened = accounts::OpenChatArchive(state);
        if (!opened)
            die(opened.error().describe());
    }
    const std::string payload = sealedPayload();
    sqlite3 *sealedDb = openRaw(state + "/chat/chat.sqlite");
    fill(sealedDb, rows, payload);
    sqlite3_close(sealedDb);
    // Reopened after the fill so the archive starts on the full table.
    auto opened = accounts::OpenChatArchive(state);
    if (!opened)
        die(opened.error().describe());
    d.archive = std::move(*opened);

    d.plain = openRaw(state + "/plain.sqlite");
    // Plain rows are 'p' bytes of the sealed payload's length, so both databases hold rows of the
    // same size.
    fill(d.plain, rows, std::string(payload.size(), 'p'));
    return d;
}

void appendOurs(benchmark::State &state)
{
    // Appended rows stay, so later benchmarks at depth 1000 find more than 1000 rows in both
    // databases.
    auto &d = depth(1000);
    measure(state, "append-ours", [&] {
        if (!d.archive->Append(kConversation, "owner", kText))
            die("append failed");
    });
}

void appendPlain(benchmark::State &state)
{
    auto &d = depth(1000);
    const std::string payload(sealedPayload().size(), 'p');
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(d.plain, accounts::chat_sql::kInsert, -1, &stmt, nullptr);
    measure(state, "append-plain", [&] {
        sqlite3_bind_text(stmt, 1, kConversation.data(), 64, SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, 1704067200);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            die("insert failed");
        sqlite3_reset(stmt);
    });
    sqlite3_finalize(stmt);
}

void pageOurs(benchmark::State &state, std::size_t rows, std::uint64_t before)
{
    auto &d = depth(rows);
    // before 0 asks for the newest page; rows/2 asks for one from the middle. Anything but exactly
    // 100 entries ends the run.
    measure(state, "page-ours-" + std::to_string(rows) + "-" + std::to_string(before), [&] {
        auto page = d.archive->Page(kConversation, before);
        if (!page || page->size() != 100)
            die("page failed");
        benchmark::DoNotOptimize(page->data());
    });
}

void pagePlain(benchmark::State &state, std::size_t rows, std::uint64_t before)
{
    auto &d = depth(rows);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(d.plain,
        before == 0 ? accounts::chat_sql::kPageNewest : accounts::chat_sql::kPageBefore, -1, &stmt,
        nullptr);
    measure(state, "page-plain-" + std::to_string(rows) + "-" + std::to_string(before), [&] {
        sqlite3_bind_text(stmt, 1, kConversation.data(), 64, SQLITE_STATIC);
        if (before != 0)
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(before));
        std::size_t n = 0;
        std::string copy;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Each row's payload is copied out, so the plain side pays for reading the bytes as
            // the archive must before opening them.
            copy.assign(static_cast<const char *>(sqlite3_column_blob(stmt, 1)),
                static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
            benchmark::DoNotOptimize(copy.data());
            ++n;
        }
        // Reset keeps the bindings and readies the statement for the next iteration.
        sqlite3_reset(stmt);
        if (n != 100)
            die("plain page failed");
    });
    sqlite3_finalize(stmt);
}

} // namespace

int main(int argc, char **argv)
{
    std::string folder = platform::tempDir() + "/chat-archive-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which needs the string's writable buffer.
    if (!::mkdtemp(folder.data()))
        die("cannot make a temporary folder");
    g_root = folder;
    // Keys and archives stay inside the temporary folder.
    ::setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);

    benchmark::RegisterBenchmark("chat_archive/append_ours", appendOurs)->MinTime(0.2);
    benchmark::RegisterBenchmark("chat_archive/append_plain_sqlite", appendPlain)->MinTime(0.2);
    // Three depths with two positions each give six pairs of page benchmarks beside the two append
    // benchmarks.
    const std::size_t depths[] = {1000, 100000, 1000000};
    for (std::size_t rows : depths) {
        // For 1000 rows this gives 0 and 500.
        for (std::uint64_t before : {std::uint64_t {0}, std::uint64_t {rows / 2}}) {
            const std::string suffix = std::to_string(rows) + "/before_" + std::to_string(before);
            benchmark::RegisterBenchmark(("chat_archive/page_ours/" + suffix).c_str(),
                [rows, before](benchmark::State &s) { pageOurs(s, rows, before); })
                ->MinTime(0.2);
            benchmark::RegisterBenchmark(("chat_archive/page_plain_sqlite/" + suffix).c_str(),
                [rows, before](benchmark::State &s) { pagePlain(s, rows, before); })
                ->MinTime(0.2);
        }
    }
    // Initialize runs after registration so a command-line filter can skip benchmarks, whose keys
    // then stay at 0.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Latencies: the ratio is the reference's time over ours, so higher is better.
    auto report = [](const std::string &what, const std::string &ours, const std::string &plain) {
        const double a = g_nanoseconds[ours];
        const double b = g_nanoseconds[plain];
        if (a <= 0 || b <= 0)
            return; // filtered out on the command line
        std::printf("%s: ours %.1f us, plain SQLite %.1f us\n", what.c_str(), a / 1e3, b / 1e3);
        // For example ours 50 us and plain 20 us print ratio 0.400.
        std::printf("%s vs plain SQLite: ratio %.3f\n", what.c_str(), b / a);
    };
    report("append", "append-ours", "append-plain");
    for (std::size_t rows : depths) {
        for (std::uint64_t before : {std::uint64_t {0}, std::uint64_t {rows / 2}}) {
            // Must match the key built in pageOurs and pagePlain, or report finds 0 and prints
            // nothing.
            const std::string key = std::to_string(rows) + "-" + std::to_string(before);
            report("page of 100 at depth " + std::to_string(rows) + " before "
                    + std::to_string(before),
                "page-ours-" + key, "page-plain-" + key);
        }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
