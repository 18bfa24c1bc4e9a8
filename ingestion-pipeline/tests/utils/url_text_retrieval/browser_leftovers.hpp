#pragma once
// Browser tests run with TMPDIR set to a folder of their own, where every browser profile and
// temporary file of a capture is made; afterwards nothing may be left there and no process may
// still name it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ingestion_pipeline::testing {

class PrivateTempDir {
public:
    PrivateTempDir() {
        std::string pattern = "/tmp/velka-capture-test-XXXXXX";
        dir_ = ::mkdtemp(pattern.data());
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~PrivateTempDir() {
        if (previous_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", previous_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    const std::filesystem::path& path() const { return dir_; }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.push_back(entry.path().filename());
        return out;
    }
    int processes_naming_it() const {
        int found = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(dir_.native()) != std::string::npos) ++found;
        }
        return found;
    }

private:
    std::filesystem::path dir_;
    std::string previous_;
};

}  // namespace ingestion_pipeline::testing
