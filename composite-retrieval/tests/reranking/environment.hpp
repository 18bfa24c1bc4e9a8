/*
 * Records a variable's old state before changing it, then undoes the changes on destruction.
 * Copying is deleted, so one object does the restoring.
 */
#pragma once
// Test support: environment variables set for one test, put back afterwards.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace composite_retrieval::reranking::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        // Newest first, so a variable set twice ends on its oldest record: unset, then "1", then
        // "2" restores "1" and finally unsets.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    // Sets the variable, or unsets it for no value.
    void set(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        // The text is copied before setenv can invalidate getenv's pointer; null becomes nullopt,
        // distinct from an empty value.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace composite_retrieval::reranking::testing
