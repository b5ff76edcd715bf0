// SHA-256 against published digests, whole and in pieces.
#include "Common/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pointer is valid only as long as the string; a temporary such as bytes("abc") lasts until
// the end of the full call.
const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

struct KnownDigest {
    std::string message;
    const char* digest;
};

// The empty message has to stay first, because StartsOverAfterTheDigest uses entry 0 as the digest
// of no input.
const KnownDigest kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the padding needs a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests)
{
    for (const KnownDigest& k : kKnown)
        EXPECT_EQ(Sha256::of(bytes(k.message), k.message.size()), k.digest) << k.message.size() << " bytes";
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole)
{
    for (const KnownDigest& k : kKnown) {
        // Sizes just below, at and above the 64-byte block make partial blocks carry over between
        // calls; 4096 passes many blocks at once.
        for (size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
            Sha256 sha;
            // The last piece may be shorter: 1000000 bytes in pieces of 4096 end with 576. The
            // empty message makes no update call at all.
            for (size_t at = 0; at < k.message.size(); at += piece)
                sha.update(bytes(k.message) + at, std::min(piece, k.message.size() - at));
            EXPECT_EQ(sha.hexDigest(), k.digest) << k.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, StartsOverAfterTheDigest)
{
    Sha256 sha;
    sha.update(bytes("abc"), 3);
    // The result is dropped; the call matters because it resets the state, so "abc" must not show
    // in the next digest.
    sha.hexDigest();
    EXPECT_EQ(sha.hexDigest(), kKnown[0].digest);
    sha.update(nullptr, 0);
    EXPECT_EQ(sha.hexDigest(), kKnown[0].digest);
}

} // namespace
