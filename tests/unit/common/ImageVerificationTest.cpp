// The pieces of the image folder's check that need no gpgv: the manifest, tarn.conf and the
// judgement of gpgv's status lines.
#include "Common/ImageManifest.h"
#include "Common/SignatureCheck.h"
#include "Common/TarnConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Two valid digests of 64 digits. A repeats one letter, so cases can cut or lengthen it to get 63
// or 65 characters.
const std::string A(64, 'a');
const std::string B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A non-empty why is the start of the expected message, and an empty one marks a valid manifest.
struct ManifestCase {
    const char* what;
    std::string text;
    std::map<std::string, std::string> digests; // empty with a non-empty why: invalid
    const char* why;
};

TEST(ImageManifest, LinesAsSha256sumWritesAndReadsThem)
{
    // A line is 64 hex digits, a space, a space or "*", and then the name up to the line end. One
    // CR before the LF belongs to the line end, so with "\r\r\n" the first CR stays in the name
    // and is refused as a control character. A 65th digit stands where the space should be, hence
    // the separator message for the long digest. Upper-case digits are accepted but stored in
    // lower case.
    const ManifestCase cases[] = {
        {"two files", A + "  FW1.rom\n" + B + "  SAS1.FW\n", {{"FW1.rom", A}, {"SAS1.FW", B}}, ""},
        {"binary marker", A + " *FW1.rom\n", {{"FW1.rom", A}}, ""},
        {"CR LF line ends", A + "  FW1.rom\r\n" + B + "  SAS1.FW\r\n", {{"FW1.rom", A}, {"SAS1.FW", B}}, ""},
        {"no line end at the end", A + "  FW1.rom", {{"FW1.rom", A}}, ""},
        {"upper-case digits", "ABCDEF" + A.substr(6) + "  FW1.rom\n", {{"FW1.rom", "abcdef" + A.substr(6)}}, ""},
        {"empty lines", "\n" + A + "  FW1.rom\n\r\n\n", {{"FW1.rom", A}}, ""},
        {"blanks belong to the name", A + "  FW1.rom \n", {{"FW1.rom ", A}}, ""},
        {"empty manifest", "", {}, ""},
        {"one space only", A + " FW1.rom\n", {}, "line 1: the digest is not followed by a space and a space or \"*\""},
        {"short digest", A.substr(1) + "  FW1.rom\n", {}, "line 1: the digest is not 64 hexadecimal digits"},
        {"long digest", A + "a  FW1.rom\n", {}, "line 1: the digest is not followed"},
        {"not hexadecimal", A.substr(1) + "g  FW1.rom\n", {}, "line 1: the digest is not 64 hexadecimal digits"},
        {"no name", A + "  \n", {}, "line 1: not \"<64 hexadecimal digits>"},
        {"tag format", "SHA256 (FW1.rom) = " + A + "\n", {}, "line 1: the digest is not 64"},
        {"comment", "# made by hand\n" + A + "  FW1.rom\n", {}, "line 1: "},
        {"path", A + "  ../FW1.rom\n", {}, "line 1: the file name holds a path separator"},
        {"sub folder", B + "  SAS1.FW\n" + A + "  images/FW1.rom\n", {}, "line 2: the file name holds a path separator"},
        {"dot dot", A + "  ..\n", {}, "line 1: \"..\" is no file name"},
        {"escaped name", "\\" + A + "  FW\\\\1.rom\n", {}, "line 1: the digest is not 64"},
        {"control character", A + "  FW1\x01.rom\n", {}, "line 1: the file name holds a control character"},
        {"bare CR inside", A + "  FW1.rom\r\r\n", {}, "line 1: the file name holds a control character"},
        {"NUL", A + "  FW1" + std::string(1, '\0') + ".rom\n", {}, "line 1: the file name holds a control character"},
        {"repeated", A + "  FW1.rom\n" + B + "  FW1.rom\n", {}, "line 2: FW1.rom is listed twice"},
    };
    for (const ManifestCase& c : cases) {
        std::map<std::string, std::string> digests{{"left", "over"}};
        std::string why;
        // The length is passed separately because one case holds a NUL, at which a C string would
        // end early.
        const bool ok = parseSha256Manifest(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(),
                                            digests, why);
        const bool valid = std::string(c.why).empty();
        EXPECT_EQ(ok, valid) << c.what << ": " << why;
        EXPECT_EQ(digests, c.digests) << c.what;
        if (!valid) {
            // Only the start is compared, so a table entry may stop early; the "comment" case
            // checks nothing but the line number.
            EXPECT_EQ(why.compare(0, std::string(c.why).size(), c.why), 0) << c.what << ": " << why;
        }
    }
}

TEST(TarnConfig, VerifyPolicyAndMistakes)
{
    // Blanks around key and value and a CR at the line end are dropped, and lines starting with
    // "#" are skipped. When a key is repeated the last line wins, so signature followed by none
    // gives None. Another key such as history passes, while the value of verify must match in
    // case: "Signature" is an error.
    struct Case {
        const char* text;
        bool ok;
        VerifyPolicy verify;
        const char* why;
    } const cases[] = {
        {"", true, VerifyPolicy::None, ""},
        {"verify = manifest\n", true, VerifyPolicy::Manifest, ""},
        {"  verify=signature  \r\n", true, VerifyPolicy::Signature, ""},
        {"# strict\n\nverify = signature\nverify = none\n", true, VerifyPolicy::None, ""},
        {"history = /var/lib/tarn\nverify = manifest", true, VerifyPolicy::Manifest, ""},
        {"verify = Signature\n", false, VerifyPolicy::None, "line 1: verify is \"Signature\""},
        {"verify =\n", false, VerifyPolicy::None, "line 1: verify is \"\""},
        {"\nverify signature\n", false, VerifyPolicy::None, "line 2: not \"key = value\""},
    };
    for (const Case& c : cases) {
        TarnConfig config;
        // Starts from a value other than the default, so the empty text shows that parsing sets
        // None itself and does not keep what the caller had.
        config.verify = VerifyPolicy::Signature;
        std::string why;
        EXPECT_EQ(parseTarnConfig(c.text, config, why), c.ok) << c.text;
        // After a failure only the message is checked; the policy in those rows is a filler.
        if (c.ok) {
            EXPECT_EQ(config.verify, c.verify) << c.text;
        } else {
            EXPECT_EQ(why.compare(0, std::string(c.why).size(), c.why), 0) << c.text << ": " << why;
        }
    }
}

// Status lines as gpgv 2.2 writes them for each kind of signature.
const std::string NEWSIG = "[GNUPG:] NEWSIG\n";
// Accompanies a result without deciding it: the table has good cases with and without this line.
const std::string KEY = "[GNUPG:] KEY_CONSIDERED 20BFA0A23231A0E23EAF1C2EDDD7D48D7ED35078 0\n";
// The key is named by the last 16 digits of the fingerprint in VALIDSIG, and it is this short form
// that the messages repeat.
const std::string GOODSIG = "[GNUPG:] GOODSIG DDD7D48D7ED35078 Tarn Test <t@example.invalid>\n";
// VALIDSIG also appears below with expired and revoked keys, so it proves nothing without GOODSIG.
const std::string VALIDSIG = "[GNUPG:] VALIDSIG 20BFA0A23231A0E23EAF1C2EDDD7D48D7ED35078 2026-12-21 1797836117 0 4 0 "
                             "22 8 00 20BFA0A23231A0E23EAF1C2EDDD7D48D7ED35078\n";

TEST(SignatureCheck, JudgedOnTheStatusLinesNotOnTheExitStatus)
{
    // A file is good only if every signature in it has both GOODSIG and VALIDSIG and gpgv exited
    // with 0. Expired and revoked keys come with exit 0 and must still fail. A reason found in the
    // status lines goes before the exit number: BADSIG with exit 1 reads "bad signature", and
    // "gpgv exited with 2" appears only when the lines themselves look good. ERRSIG followed by
    // NO_PUBKEY names the missing key, while ERRSIG alone means the signature cannot be checked.
    // Lines without the "[GNUPG:] " prefix do not count.
    struct Case {
        const char* what;
        std::string status;
        int exit;
        const char* why; // empty: good
    } const cases[] = {
        {"good", NEWSIG + KEY + GOODSIG + VALIDSIG, 0, ""},
        {"good without NEWSIG", GOODSIG + VALIDSIG, 0, ""},
        {"two good", NEWSIG + GOODSIG + VALIDSIG + NEWSIG + GOODSIG + VALIDSIG, 0, ""},
        {"bad", NEWSIG + KEY + "[GNUPG:] BADSIG DDD7D48D7ED35078 Tarn Test\n", 1, "bad signature (key DDD7D48D7ED35078)"},
        {"unknown key",
         NEWSIG + "[GNUPG:] ERRSIG DDD7D48D7ED35078 22 8 00 1797836125 9 20BF\n[GNUPG:] NO_PUBKEY DDD7D48D7ED35078\n", 2,
         "signed with a key that is not in the trusted keyrings (key DDD7D48D7ED35078)"},
        {"expired key, exit 0",
         NEWSIG + "[GNUPG:] KEYEXPIRED 1577923200\n[GNUPG:] EXPKEYSIG B044F23A4E3DA08F Old\n" + VALIDSIG, 0,
         "the signing key has expired (key B044F23A4E3DA08F)"},
        {"revoked key, exit 0", NEWSIG + "[GNUPG:] REVKEYSIG DDD7D48D7ED35078 Tarn\n" + VALIDSIG, 0,
         "the signing key is revoked (key DDD7D48D7ED35078)"},
        {"expired signature", NEWSIG + "[GNUPG:] EXPSIG DDD7D48D7ED35078 Tarn\n" + VALIDSIG, 0,
         "the signature has expired"},
        {"no signature", "[GNUPG:] NODATA 1\n", 2, "no signature in the file"},
        {"one of two bad", NEWSIG + GOODSIG + VALIDSIG + NEWSIG + "[GNUPG:] BADSIG 1234 X\n", 1, "bad signature"},
        {"one of two unknown", NEWSIG + GOODSIG + VALIDSIG + NEWSIG + "[GNUPG:] ERRSIG 1234 22 8 00 1 9 -\n", 2,
         "the signature cannot be checked (key 1234)"},
        {"good but no VALIDSIG", NEWSIG + GOODSIG, 0, "not every signature in the file is good"},
        {"good but failed", NEWSIG + GOODSIG + VALIDSIG, 2, "gpgv exited with 2"},
        {"nothing", "", 0, "no good signature"},
        {"not a status line", "GOODSIG x\nVALIDSIG y\n", 0, "no good signature"},
    };
    for (const Case& c : cases) {
        std::string why;
        const bool good = judgeGpgvStatus(c.status, c.exit, why);
        // why is printed as well, so a case refused by mistake shows the reason it was given.
        EXPECT_EQ(good, std::string(c.why).empty()) << c.what << ": " << why;
        if (!good) {
            // The start is enough here too: "bad signature" also accepts the message with the key
            // behind it.
            EXPECT_EQ(why.compare(0, std::string(c.why).size(), c.why), 0) << c.what << ": " << why;
        }
    }
}

} // namespace
