// Runs a test in a scratch current folder (the KAL reads its marker file and writes its log
// there) and goes back afterwards.
#ifndef TARN_TEST_KAL_KALFIXTURE_H
#define TARN_TEST_KAL_KALFIXTURE_H

#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

class ScratchCwd : public ::testing::Test {
protected:
    // The old folder is recorded before the change, because TearDown needs its absolute path to
    // return.
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        m_previous = here;
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    }
    // Runs before m_dir is destroyed, so the process is no longer standing in the scratch folder
    // by then.
    void TearDown() override { ASSERT_EQ(chdir(m_previous.c_str()), 0); }

    void touch(const std::string& name, const std::string& bytes = "") { m_dir.write(name, bytes); }
    bool exists(const std::string& name) const { return access(m_dir.file(name).c_str(), F_OK) == 0; }
    // A missing file reads as an empty string; use exists() where the difference matters.
    std::string read(const std::string& name) const {
        std::ifstream in(m_dir.file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Blank lines are kept as empty strings, and a last line without a newline still counts.
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(read(name));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    TempDir m_dir;

private:
    std::string m_previous;
};

#endif
