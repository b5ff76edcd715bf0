// Tests of the KAL against the simulated management controller, loaded by its bare name as
// the product loads it.
//
// Whether "libjoltipm32.so" is found, and whether sleeps go to the virtual clock, are fixed
// when a process starts (LD_LIBRARY_PATH, LD_PRELOAD). So each test body runs in a fresh
// copy of this test program: the parent re-executes itself for that one test with the
// environment the case needs and reports the child's result; the child gets its own
// scratch folders (current folder, world, library folder) and runs the body.
//
//   TEST_F(KalSim, Name) {
//       if (!inChild(JoltLib::Loadable)) return;
//       ... body, run in the child ...
//   }
#ifndef TARN_TEST_KAL_KALSIMFIXTURE_H
#define TARN_TEST_KAL_KALSIMFIXTURE_H

#include "tests/unit/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

enum class JoltLib {
    Loadable, // the simulated library is on the loader's path from the start
    Absent,   // the loader's path is an empty folder, which an installer script may fill
};

class KalSim : public ::testing::Test {
protected:
    static std::string simLibraryDir() { return std::string(TARN_BUILD_DIR) + "/sim/ipmi"; }
    static std::string simLibrary() { return simLibraryDir() + "/libjoltipm32.so"; }
    static std::string interposer() {
        return std::string(TARN_BUILD_DIR) + "/sim/preload/$LIB/libtarnhost.so";
    }

    // Parent: runs this test in a child and returns false. Child: prepares the scratch
    // folders, enters the current folder and returns true.
    bool inChild(JoltLib lib) {
        const char* child = std::getenv("TARN_KAL_CHILD");
        if (child) {
            m_root = child;
            m_cwd = m_root + "/cwd";
            m_world = m_root + "/world";
            m_libDir = m_root + "/lib";
            EXPECT_EQ(chdir(m_cwd.c_str()), 0);
            setenv("TARN_SIM_WORLD", m_world.c_str(), 1);
            setenv("TARN_SIM_ROOT", (m_root + "/host").c_str(), 1);
            writeTopology(defaultTopology());
            std::ofstream(m_cwd + "/kaldebuglog"); // every child keeps a KAL log to look at
            return true;
        }
        runChild(lib);
        return false;
    }

    static json defaultTopology() {
        return json::parse(R"({
          "karst": {"type": 0, "access_state": 0, "first_handle": 4660,
                    "static_partitions": [{"slot": 0, "label": "KRS022", "size_mib": 160},
                                          {"slot": 1, "label": "KRS001", "size_mib": 25}]},
          "udev": {"naming": "label"}
        })");
    }
    void writeTopology(const json& j) { std::ofstream(m_world + "/management.json") << j.dump(2); }
    // The default machine with these faults injected, counted from their first match on.
    // (The controller counts matches per position in the fault list and keeps the counts in
    // its state, so a new list starts with the counts cleared.)
    void withFaults(const json& faults) {
        json t = defaultTopology();
        t["faults"] = faults;
        writeTopology(t);
        std::string statePath = m_world + "/state/ipmi.json";
        std::ifstream in(statePath);
        if (!in)
            return;
        json state = json::parse(in, nullptr, false);
        in.close();
        if (state.is_object()) {
            state.erase("fault_hits");
            std::ofstream(statePath) << state.dump(2);
        }
    }

    // An installer script in the current folder that records each run, one line per run
    // ("$#:$*:$PPID": argument count, arguments, parent process), then runs `body`.
    void writeInstaller(const std::string& body) {
        std::string path = m_cwd + "/tarnmosaicinstall.sh";
        std::ofstream(path) << "#!/bin/sh\necho \"$#:$*:$PPID\" >> \"" << m_root << "/installer.log\"\n"
                            << body << "\n";
        chmod(path.c_str(), 0755);
    }
    // What a run of the installer with `args` records when this process started it itself.
    static std::string directRun(const std::string& args) {
        return "1:" + args + ":" + std::to_string(getpid());
    }
    // An installer that puts the simulated library on the loader's path, and takes it away.
    void writeWorkingInstaller() {
        writeInstaller("case \"$1\" in\n  install) cp '" + simLibrary() + "' '" + m_libDir +
                       "/libjoltipm32.so' ;;\n  uninstall) rm -f '" + m_libDir +
                       "/libjoltipm32.so' ;;\nesac");
    }
    std::vector<std::string> installerRuns() const { return lines(m_root + "/installer.log"); }

    // Journal lines of the controller (src "ipmi") and of the host's clock (op "sleep").
    std::vector<json> journal() const {
        std::vector<json> out;
        for (const std::string& l : lines(m_world + "/journal.jsonl"))
            out.push_back(json::parse(l));
        return out;
    }
    std::vector<json> commands() const {
        std::vector<json> out;
        for (json& j : journal())
            if (j.value("src", "") == "ipmi")
                out.push_back(j);
        return out;
    }
    std::vector<std::string> commandNames() const {
        std::vector<std::string> out;
        for (json& j : commands())
            out.push_back(j.value("command", ""));
        return out;
    }
    std::vector<double> sleeps() const {
        std::vector<double> out;
        for (json& j : journal())
            if (j.value("op", "") == "sleep")
                out.push_back(j.value("seconds", -1.0));
        return out;
    }
    std::string kalLog() const {
        std::ifstream in(m_cwd + "/KAL_DBG.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Forgets what was journalled so far.
    void clearJournal() const { std::ofstream(m_world + "/journal.jsonl", std::ios::trunc); }

    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    std::string m_root, m_cwd, m_world, m_libDir;

private:
    void runChild(JoltLib lib) {
        TempDir scratch;
        for (const char* sub : {"cwd", "world", "lib", "host"})
            std::filesystem::create_directories(scratch.path() / sub);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("LD_LIBRARY_PATH=", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0 ||
                v.rfind("ASAN_OPTIONS=", 0) == 0 || v.rfind("TARN_SIM_", 0) == 0)
                continue;
            env.push_back(v);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The interposer is preloaded ahead of the sanitizer runtime. It also exports its own
        // (unsanitized) copies of some standard-library template functions, which the
        // simulated driver library then binds to: memory those allocate is freed by the
        // sanitized delete, a mismatch that is none of the program's doing.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0:alloc_dealloc_mismatch=0");
        env.push_back("LD_PRELOAD=" + interposer());
        env.push_back("LD_LIBRARY_PATH=" +
                      (lib == JoltLib::Loadable ? simLibraryDir() : scratch.file("lib")));
        env.push_back("TARN_KAL_CHILD=" + scratch.path().string());

        std::vector<char*> envp, argv;
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        argv = {self.data(), filter.data(), nullptr};

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            execve(self.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        std::string output;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            output.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child run failed:\n" << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << "child ran no test:\n" << output;
    }
};

#endif
