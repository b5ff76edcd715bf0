// File name templates, family detection and loading of the image folder.
#include "Common/ImageFiles.h"
#include "Common/ImageFile.h"
#include "Common/Sha256.h"
#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct TemplateCase {
    const char* name;
    const char* pattern;
    bool match;
};

TEST(ImageFiles, TemplateMatching)
{
    // The text before the first "*" must start the name and the text after it must end the name,
    // without sharing characters. A name therefore needs at least the template's length minus one:
    // "FW*rom" asks for five, and "FWro" has four. An empty name or an empty template matches
    // nothing, not even "*" against "".
    const TemplateCase cases[] = {
        {"SAS1068E.fw", "SAS*.FW", true},
        {"FW.rom", "FW*.rom", true}, // the wildcard matches an empty run
        {"FW1.rom", "FW*1.rom", true},
        {"FW2.rom", "FW*1.rom", false},
        {"BPFLSH.BIN", "bpflsh.bin", true}, // no wildcard: case-insensitive equality
        {"bpflsh.bin.old", "bpflsh.bin", false},
        {"x.fwh.bak", "*.fwh", false},
        {".fwh", "*.fwh", true},
        {"fwh", "*.fwh", false}, // shorter than the template minus one
        {"anything", "*", true},
        {"", "*", false},
        {"FW1.rom", "", false},
        {"a1bxc", "a*b*c", false}, // only the first "*" is a wildcard
        {"a1b*c", "a*b*c", true},
        {"fw0001.ROM", "FW*.rom", true},
        {"FW?.rom", "FW?.rom", true}, // "?" is an ordinary character
        {"FWX.rom", "FW?.rom", false},
        {"FWrom", "FW*rom", true},
        {"FWro", "FW*rom", false}, // front and last parts may not overlap
    };
    for (const TemplateCase& c : cases)
        EXPECT_EQ(ImageFiles::DoesFilenameMatchTemplate(c.name, c.pattern), c.match)
            << "'" << c.name << "' against '" << c.pattern << "'";
}

// Gives each test its own scratch folder. Tests that need an empty folder for every case call
// TearDown and SetUp themselves inside their loop.
class ImageFolder : public ::testing::Test {
protected:
    // dir is a copy of the path, so it has to be renewed together with scratch.
    void SetUp() override
    {
        scratch = std::make_unique<TempDir>();
        dir = scratch->path().string();
    }
    void TearDown() override { scratch.reset(); }

    // The stream closes on return, so the file is complete before an ImageFiles object looks at
    // it.
    void file(const std::string& name, const std::string& content)
    {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << content;
    }

    std::unique_ptr<TempDir> scratch;
    std::string dir;
};

TEST_F(ImageFolder, FamilyDetectionFollowsPrecedence)
{
    // Where two kinds lie together, the one higher in precedence wins. The order is -2, -1, -3,
    // -4, -5, which is not the order of the numbers. 9 means that nothing in the folder matched.
    struct Case {
        std::vector<const char*> files;
        int family;
    } const cases[] = {
        {{"FW1234.rom", "drive.fwh"}, -2},
        {{"fw0001.ROM"}, -2},
        {{"SAS1068.fw", "BPFLSH.BIN"}, -1},
        {{"bpflsh.bin", "QX2abc.bin"}, -3},
        {{"QX2abc.bin", "a.fwh"}, -4},
        {{"a.fwh"}, -5},
        {{"readme.txt"}, 9},
        {{}, 9},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        for (const char* f : c.files)
            file(f, "x");
        ImageFiles images(dir);
        EXPECT_EQ(images.getTargetDeviceFromImageFiles(), c.family)
            << (c.files.empty() ? "empty" : c.files[0]);
    }
    // A folder that does not exist gives the same answer as one without images.
    ImageFiles missing(dir + "/does-not-exist");
    EXPECT_EQ(missing.getTargetDeviceFromImageFiles(), 9);
}

TEST_F(ImageFolder, LoadsEveryMatchingFileWhole)
{
    file("SAS1.FW", "first");
    file("SAS2.FW", "second!");
    file("other.bin", "zz");
    ImageFiles images(dir + "/"); // a final "/" gives one "/" in the paths
    // Making the object loads nothing. getImage searches loaded images only, so it returns null
    // although matching files are in the folder.
    EXPECT_EQ(images.getCount(), 0);
    EXPECT_EQ(images.getImage("SAS*.FW"), nullptr);

    ASSERT_EQ(images.loadImageFile("SAS*.FW"), 0);
    ASSERT_EQ(images.getCount(), 2);
    std::vector<std::string> names;
    for (ImageFile* image : *images.getImageVector()) {
        names.push_back(image->getName());
        EXPECT_EQ(image->getFullPath(), dir + "/" + image->getName());
        // The length comes from getSize, since the buffer holds the file's bytes and not a
        // terminated text.
        const std::string content(reinterpret_cast<const char*>(image->getBuffer()),
                                  static_cast<size_t>(image->getSize()));
        EXPECT_EQ(content, image->getName() == "SAS1.FW" ? "first" : "second!");
    }
    // getImage returns the first loaded in load order, which is the listing order.
    EXPECT_EQ(images.getImage("SAS*.FW")->getName(), names[0]);
    // Lookup follows the same rules as the templates, so case does not matter.
    EXPECT_EQ(images.getImage("sas2.fw")->getName(), "SAS2.FW");
    EXPECT_EQ(images.getImage("FW*.rom"), nullptr);

    EXPECT_EQ(images.loadImageFile("FW*.rom"), 9);
    // Loading again loads again.
    EXPECT_EQ(images.loadImageFile("SAS1.FW"), 0);
    // The failed load of FW*.rom added nothing, and SAS1.FW now has a second record: 2 + 1 = 3.
    EXPECT_EQ(images.getCount(), 3);
}

TEST_F(ImageFolder, ZeroLengthFileIsARecordOfSizeZero)
{
    file("FW1.rom", "");
    ImageFiles images(dir);
    // An empty file is no error: the load returns 0 and the image can be found.
    ASSERT_EQ(images.loadImageFile("FW*.rom"), 0);
    EXPECT_EQ(images.getImage("FW*.rom")->getSize(), 0);
}

TEST_F(ImageFolder, EachImageCarriesTheSha256OfItsBytes)
{
    // Larger than the pieces the loader reads and digests, and not a multiple of them.
    std::string large(600 * 1024 + 7, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 + (i >> 12));
    file("SAS1.FW", "abc");
    file("SAS2.FW", "");
    file("SAS3.FW", large);
    ImageFiles images(dir);
    ASSERT_EQ(images.loadImageFile("SAS*.FW"), 0);
    // The well-known digests of "abc" and of empty input tie the result to the standard; the large
    // file is compared only with the project's own Sha256.
    EXPECT_EQ(images.getImage("SAS1.FW")->getSha256(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(images.getImage("SAS2.FW")->getSha256(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const ImageFile* big = images.getImage("SAS3.FW");
    EXPECT_EQ(big->getSha256(), Sha256::of(reinterpret_cast<const unsigned char*>(large.data()), large.size()));

    // A record made without a digest computes its own.
    unsigned char* buffer = new unsigned char[3]{'a', 'b', 'c'};
    ImageFile made(3, buffer, "FW1.rom", "FW1.rom");
    EXPECT_EQ(made.getSha256(), images.getImage("SAS1.FW")->getSha256());
}

TEST_F(ImageFolder, EntriesThatAreNotRegularFilesAreRefused)
{
    // All three kinds carry a name that matches a template, so only their type can cause the
    // refusal.
    for (const char* kind : {"folder", "fifo", "dangling"}) {
        TearDown();
        SetUp();
        const std::string path = dir + "/FW1.rom";
        if (std::string(kind) == "folder")
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); // must not block the run
        else
            ASSERT_EQ(symlink("/nonexistent/target", path.c_str()), 0);
        ImageFiles images(dir);
        // Detection still answers -2 for such an entry; the refusal comes with the load, as 10.
        EXPECT_EQ(images.getTargetDeviceFromImageFiles(), -2) << kind;
        EXPECT_EQ(images.loadImageFile("FW*.rom"), 10) << kind;
    }
}

TEST_F(ImageFolder, ImageBeyondTheSizeFieldIsRefusedAsTooLarge)
{
    // A sparse file one byte longer than the 32-bit signed size an image record holds, on
    // every build. Without large-file support the 32-bit build could not even open it.
    const std::string path = dir + "/FW1.rom";
    std::ofstream(path).close();
    std::error_code ec;
    // 0x80000000 is 2147483648, one more than a signed 32-bit size can hold. The error_code form
    // turns a file system that cannot do this into a skip instead of an exception.
    std::filesystem::resize_file(path, 0x80000000ULL, ec);
    if (ec)
        GTEST_SKIP() << "no sparse 2 GiB file in " << dir << ": " << ec.message();
    ImageFiles images(dir);
    EXPECT_EQ(images.loadImageFile("FW*.rom"), 11);
    // The refused file must not leave a record behind.
    EXPECT_EQ(images.getCount(), 0);
}

TEST_F(ImageFolder, CurrentFolderWhenNoneIsGiven)
{
    file("FW7.rom", "abc");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working folder belongs to the whole process. The result is kept in rc and the old folder
    // restored before rc is asserted, because a failing ASSERT returns at once and would leave
    // later tests in this folder.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ImageFiles images("");
    const int rc = images.loadImageFile("FW*.rom");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(rc, 0);
    // With no folder given, the path is the bare name, without a "/" that would point to the root.
    EXPECT_EQ(images.getImage("FW*.rom")->getFullPath(), "FW7.rom");
}

} // namespace
