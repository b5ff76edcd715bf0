// Copying a listed source file into the drop box: one read of each byte, hashed on the way
// for the piece and for the whole file, and refused when the file is no longer the one
// that was listed.
#include "CopySource.h"
#include "Md5Wrapper.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <utime.h>

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string md5Of(const std::string& text) {
    return md5wrapper().getHashFromString(text);
}

// An entry listed as AddFile lists it.
cfgEntry listed(const std::string& path) {
    cfgEntry e{};
    e.mode = filecopy;
    e.source = path;
    EXPECT_TRUE(examineSourceFile(path, e.listed, e.fileMode)) << path;
    e.size = static_cast<uint32_t>(e.listed.size);
    return e;
}

// Bytes that are not one block's repetition: a fault in the offsets shows.
std::string sample(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

} // namespace

TEST(CopySource, PiecesCarryTheirOwnHashAndTogetherTheWholeFiles) {
    TempDir dir;
    // Sizes around the copy's 64 KiB buffer; pieces split where a pass would end.
    const struct {
        size_t size;
        std::vector<uint32_t> pieces;
    } cases[] = {{0, {0}}, {5, {5}}, {65536, {65536}}, {65537, {65537}}, {200000, {131072, 68928}},
                 {300001, {1, 65535, 234465}}};
    for (const auto& c : cases) {
        const std::string bytes = sample(c.size);
        cfgEntry e = listed(dir.write("image.rom", bytes));
        uint64_t offset = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string target = dir.file("FileChunk" + std::to_string(i));
            Md5Stream piece;
            std::string why;
            ASSERT_TRUE(copySourceRange(e, offset, c.pieces[i], target, &piece, why)) << c.size << ": " << why;
            const std::string expected = bytes.substr(offset, c.pieces[i]);
            EXPECT_EQ(contents(target), expected) << c.size << " piece " << i;
            EXPECT_EQ(piece.hex(), md5Of(expected)) << c.size << " piece " << i;
            offset += c.pieces[i];
        }
        EXPECT_EQ(e.packed.hex(), md5Of(bytes)) << c.size << " bytes: the whole file's hash";
    }
}

TEST(CopySource, AFileThatIsNoLongerTheListedOneIsNotCopied) {
    TempDir dir;
    const std::string path = dir.write("image.rom", sample(1000));
    const struct {
        const char* what;
        void (*change)(const std::string& path);
        const char* log;
    } cases[] = {
        {"rewritten in place, same size",
         [](const std::string& p) {
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(10);
             f.put('X');
             f.close();
             struct utimbuf later = {1700000000, 1700000000}; // another modification time
             utime(p.c_str(), &later);
         },
         "changed since it was listed"},
        {"cut short", [](const std::string& p) { truncate(p.c_str(), 500); }, "changed since it was listed"},
        {"gone", [](const std::string& p) { unlink(p.c_str()); }, "Could not open"},
    };
    for (const auto& c : cases) {
        dir.write("image.rom", sample(1000));
        cfgEntry e = listed(path);
        c.change(path);
        std::string why;
        EXPECT_FALSE(copySourceRange(e, 0, e.size, dir.file("copy"), nullptr, why)) << c.what;
        EXPECT_NE(why.find(c.log), std::string::npos) << c.what << ": " << why;
    }
}
