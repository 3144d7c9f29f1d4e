/*
 * Tests the vault cryptography: the fixed labels, the key at the real iteration count against a
 * known vector, that derivation makes no OpenSSL allocation per iteration, that each salt input
 * changes the key, that a record opens only with the matching key, nonce, data and associated
 * data, the unpadded Base64 round trip, and that async derivation leaves the Qt event loop free.
 * OpenSSL's allocator is replaced during static initialization so that the allocation test can
 * count calls. Most tests derive through keyOf with two iterations to stay fast.
 */
#include "internal/desktopcore/vault_crypto.h"

#include "internal/base/crypto.h"
#include "internal/net/test_support.h"

#include <QCoro/QCoroTask>
#include <QTimer>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace desktopcore {
namespace {

// Sample user id and vault salt shared by the known-vector and allocation tests; their exact text
// feeds the expected key.
const std::string kDemoId = "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
const std::string kDemoSalt = "salt-demo-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";

// OpenSSL's own allocations, counted from before the program's first one.
std::atomic<long> g_opensslAllocations {0};

// Counts each OpenSSL allocation; the file and line arguments are ignored.
void *countedMalloc(std::size_t size, const char *, int)
{
    g_opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}

// A reallocation counts as an allocation as well.
void *countedRealloc(void *p, std::size_t size, const char *, int)
{
    g_opensslAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}

// Frees are not counted; only allocations are compared.
void countedFree(void *p, const char *, int)
{
    std::free(p);
}

// Installed during static initialization; CRYPTO_set_mem_functions returns 0 once OpenSSL has
// already allocated, and the allocation test then reports that instead of counting wrongly.
const bool g_counting = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

std::string hexOf(const base::SecureBytes &bytes)
{
    return base::HexEncode(bytes.view());
}

// Two iterations by default keep these tests fast; a failed derivation is recorded and an empty
// key returned, so later comparisons fail instead of crashing.
base::SecureBytes keyOf(
    std::string_view password, std::string_view id, std::string_view salt, int iterations = 2)
{
    auto key = DeriveVaultKey(password, id, salt, iterations);
    EXPECT_TRUE(key);
    return key ? std::move(*key) : base::SecureBytes();
}

TEST(VaultCrypto, LabelsAreTheFixedBuildSettings)
{
    // Changing either label makes every stored password unreadable.
    EXPECT_EQ(VaultKeyLabel(), "halcyra.vault.key-derivation.v1");
    EXPECT_EQ(VaultRecordLabel(), "halcyra.vault.rec.1");
}

// The real cost, against a vector computed independently: the same key on every computer.
TEST(VaultCrypto, KeyAtTheRealIterationCountMatchesAnIndependentComputation)
{
    // Uses the default kVaultIterations, so this test pays the full production cost.
    auto key = DeriveVaultKey("demo-password", kDemoId, kDemoSalt);
    ASSERT_TRUE(key);
    EXPECT_EQ(hexOf(*key), "5c8e0eb6a0715e1886f549f85bee018b59f56bfc5971035d78bedc3ac2f72278");
}

// The cost is meant to be the hashing alone. Allocations in every iteration (OpenSSL's own
// derivation makes four) made a sign-in spend a second of a sanitized core's processor on the
// allocator, and far longer on a loaded machine.
TEST(VaultCrypto, TheDerivationAllocatesNothingPerIteration)
{
    ASSERT_TRUE(g_counting) << "something allocated through OpenSSL before the count began";
    // Counts the OpenSSL allocations made by one derivation at the given iteration count.
    auto allocationsFor = [](int iterations) {
        const long before = g_opensslAllocations.load();
        EXPECT_TRUE(DeriveVaultKey("demo-password", kDemoId, kDemoSalt, iterations));
        return g_opensslAllocations.load() - before;
    };
    // 10 and 10010 iterations must allocate equally often; one allocation per iteration would add
    // 10000 to the second count.
    const long few = allocationsFor(10);
    const long many = allocationsFor(10010);
    EXPECT_EQ(many, few) << "allocations for 10 iterations: " << few;
}

TEST(VaultCrypto, KeySaltIsLabelUserColonVaultSalt)
{
    // A non-ASCII password checks that its bytes are used as given; then user, vault salt,
    // password and iteration count must each change the key on their own.
    EXPECT_EQ(hexOf(keyOf("zażółć-hasło", "u", "s")),
        "e424eebe09c12a32facd72014535bc8712e3cf01b89ca72e0149425e9f914f52");
    const std::string base = hexOf(keyOf("pw-pw-pw", "u", "s"));
    EXPECT_NE(hexOf(keyOf("pw-pw-pw", "v", "s")), base);
    EXPECT_NE(hexOf(keyOf("pw-pw-pw", "u", "t")), base);
    EXPECT_NE(hexOf(keyOf("pw-pw-pX", "u", "s")), base);
    EXPECT_NE(hexOf(keyOf("pw-pw-pw", "u", "s", 3)), base);
}

TEST(VaultCrypto, SealedPasswordOpensOnlyWithTheSameKeyNonceAndData)
{
    const base::SecureBytes key = keyOf("account-password", "user", "salt");
    const base::SecureBytes other = keyOf("account-password", "user", "salt2");
    // A fixed nonce keeps the run repeatable.
    const std::string nonce(kVaultNonceBytes, '\x07');
    auto sealed = SealWithKey(key, nonce, "access-pass", "aad");
    ASSERT_TRUE(sealed);
    // 11 bytes of text seal to 27: ciphertext as long as the input plus the 16-byte tag.
    EXPECT_EQ(sealed->size(), std::string("access-pass").size() + kVaultTagBytes);
    auto opened = OpenWithKey(key, nonce, *sealed, "aad");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "access-pass");

    std::string flipped = *sealed;
    // Flipping one ciphertext bit must fail the tag check.
    flipped[0] ^= 1;
    const std::string otherNonce(kVaultNonceBytes, '\x08');
    EXPECT_FALSE(OpenWithKey(other, nonce, *sealed, "aad"));
    EXPECT_FALSE(OpenWithKey(key, otherNonce, *sealed, "aad"));
    EXPECT_FALSE(OpenWithKey(key, nonce, *sealed, "aae"));
    EXPECT_FALSE(OpenWithKey(key, nonce, flipped, "aad"));
    // A 15-byte record is shorter than a tag and is refused before any decryption.
    EXPECT_FALSE(OpenWithKey(key, nonce, sealed->substr(0, kVaultTagBytes - 1), "aad"));
    // A 5-byte nonce fails the length check.
    EXPECT_FALSE(SealWithKey(key, "short", "x", "aad"));
}

TEST(VaultCrypto, RawBase64)
{
    const std::string key(32, '\xfb');
    const std::string text = Base64RawEncode(key);
    // 32 bytes take 44 padded Base64 characters; dropping the single '=' leaves 43.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = Base64RawDecode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, key);
    // Refused for explicit padding, a length of 1 modulo 4, URL-safe characters outside the
    // standard alphabet, and a character outside any alphabet.
    for (const char *bad : {"+/8=", "a", "ab-_", "abc$"})
        EXPECT_FALSE(Base64RawDecode(bad)) << bad;
}

TEST(VaultCrypto, DerivationLeavesTheEventLoopRunning)
{
    // The timer and waitFor need a Qt application.
    net::testing::ensureApp();

    std::vector<std::string> order;
    auto derivation = [&]() -> QCoro::Task<> {
        // 200000 iterations make the derivation long enough that a zero-delay timer fires first if
        // the loop is free.
        auto key = co_await DeriveVaultKeyAsync("demo-password", kDemoId, kDemoSalt, 200000);
        order.push_back(key ? "derived" : "failed");
    };
    auto task = derivation();
    // Were the derivation run on this thread, it would end before the timer had a chance.
    QTimer::singleShot(0, [&] { order.push_back("timer"); });
    // Runs the event loop until the task completes, so the timer can fire while the pool thread
    // derives.
    QCoro::waitFor(task);
    // The timer entry must come first.
    EXPECT_EQ(order, (std::vector<std::string> {"timer", "derived"}));
}

} // namespace
} // namespace desktopcore
