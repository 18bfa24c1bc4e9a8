#pragma once
// A web fixture with two signed-in users, "u1" (mine) and "u2" (theirs), and helpers to send
// their requests and read stored rows back.

#include <string>
#include <string_view>
#include <vector>

#include "common/storage/types/query_answer.hpp"
#include "web_app.hpp"

namespace html_router::testing {

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class SignedInPages : public WebApp {
protected:
    void SetUp() override {
        WebApp::SetUp();
        mine_ = signed_in_cookie("u1");
        theirs_ = signed_in_cookie("u2");
    }

    Reply send(platform::http::beast_http::verb method, const std::string& target, const std::string& cookie,
               std::vector<Header> extra = {}, std::string body = {}) {
        extra.push_back({"Cookie", cookie});
        return client().send(method, target, std::move(extra), std::move(body));
    }

    // Every row the statement gives, read as T.
    template <class T>
    std::vector<T> rows(std::string query) {
        auto answer = run(db().query(std::move(query)));
        auto all = common::storage::types::take_all<T>(answer, 0);
        EXPECT_TRUE(all) << all.error().debug();
        return all ? *all : std::vector<T>{};
    }

    std::string mine_;
    std::string theirs_;
};

}  // namespace html_router::testing
