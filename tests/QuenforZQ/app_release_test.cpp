// The update feed's document, its version rule and the order of versions.
#include "QuenforZQ/update/app_release.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
    const char* text;
    std::optional<VersionNumbers> numbers;
};

TEST(AppReleaseTest, VersionRule) {
    const VersionCase cases[] = {
        {"1.2.3", VersionNumbers{1, 2, 3}},
        {"007.0.10", VersionNumbers{7, 0, 10}},
        {"0.0.0", VersionNumbers{0, 0, 0}},
        {"9223372036854775807.0.1", VersionNumbers{9223372036854775807, 0, 1}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.2.99999999999999999999", std::nullopt},
        {"1.2.9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"1.2.\u0663", std::nullopt},   // a digit of another script
        {"1.2.3\u0301", std::nullopt},  // a combining mark on a digit
        {"\uFF11.2.3", std::nullopt},   // a full-width digit
    };
    for (const VersionCase& c : cases)
        EXPECT_EQ(AppRelease::parse(QString::fromUtf8(c.text)), c.numbers) << c.text;
}

TEST(AppReleaseTest, NewerComparesNumbersInOrder) {
    struct Case {
        VersionNumbers own, release;
        bool newer;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 4}, true},    {{1, 2, 3}, {1, 2, 3}, false},
        {{1, 2, 3}, {1, 1, 9}, false},   {{1, 9, 9}, {1, 10, 0}, true},
        {{2, 0, 0}, {1, 99, 99}, false}, {{0, 0, 0}, {0, 0, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_newer(c.own, c.release), c.newer)
            << c.own[0] << "." << c.own[1] << "." << c.own[2];
}

TEST(AppReleaseTest, HttpsAddressesOnly) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"https://dl.example.org/q.zip", true},
        {"https://dl.example.org:8443/q.zip?x=1#f", true},
        {"https://[::1]/q.zip", true},
        {"http://dl.example.org/q.zip", false},
        {"HTTPS://dl.example.org/q.zip", false},  // compared as written
        {"Https://dl.example.org/q.zip", false},
        {"ftp://dl.example.org/q.zip", false},
        {"https:///q.zip", false},
        {"https://:443/q.zip", false},
        {"https:dl.example.org/q.zip", false},
        {"//dl.example.org/q.zip", false},
        {"dl.example.org/q.zip", false},
        {"https://user@dl.example.org/q.zip", false},
        {"https://user:secret@dl.example.org/q.zip", false},
        {"https://@dl.example.org/q.zip", false},
        {"https://dl.example.org/a b", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::optional<QUrl> url = https_address(c.text);
        EXPECT_EQ(url.has_value(), c.ok) << c.text;
        if (url) {
            EXPECT_EQ(url->scheme(), "https");
        }
    }
}

struct FeedCase {
    const char* what;
    const char* json;
    bool intel;
    std::optional<VersionNumbers> components;  // none: no release
    const char* url;
};

TEST(AppReleaseTest, FeedDocuments) {
    const char* good = "https://dl.example.org/all.zip";
    const char* x64 = "https://dl.example.org/x64.zip";
    const FeedCase cases[] = {
        {"both addresses", R"({"version":"1.2.4","downloadURL":"https://dl.example.org/all.zip",
           "intelDownloadURL":"https://dl.example.org/x64.zip"})",
         true, VersionNumbers{1, 2, 4}, x64},
        {"both, intel false", R"({"version":"1.2.4","downloadURL":"https://dl.example.org/all.zip",
           "intelDownloadURL":"https://dl.example.org/x64.zip"})",
         false, VersionNumbers{1, 2, 4}, good},
        {"no intel address counts as 0.0.0",
         R"({"version":"2.0.1","downloadURL":"https://dl.example.org/all.zip"})", true,
         VersionNumbers{0, 0, 0}, good},
        {"no intel address, intel false",
         R"({"version":"2.0.1","downloadURL":"https://dl.example.org/all.zip"})", false,
         VersionNumbers{2, 0, 1}, good},
        {"null intel address is absent",
         R"({"version":"2.0.1","downloadURL":"https://dl.example.org/all.zip",
           "intelDownloadURL":null})",
         true, VersionNumbers{0, 0, 0}, good},
        {"intel address not https",
         R"({"version":"2.0.1","downloadURL":"https://dl.example.org/all.zip",
           "intelDownloadURL":"http://dl.example.org/x64.zip"})",
         true, std::nullopt, nullptr},
        {"only the chosen address is checked",
         R"({"version":"2.0.1","downloadURL":"not a url at all",
           "intelDownloadURL":"https://dl.example.org/x64.zip"})",
         true, VersionNumbers{2, 0, 1}, x64},
        {"invalid download address without intel",
         R"({"version":"2.0.1","downloadURL":"http://dl.example.org/all.zip"})", true, std::nullopt,
         nullptr},
        {"other keys are ignored",
         R"({"version":"007.0.10","downloadURL":"https://dl.example.org/all.zip",
           "intelDownloadURL":"https://dl.example.org/x64.zip","notes":[1,2],"Version":5})",
         true, VersionNumbers{7, 0, 10}, x64},
        {"version as a number", R"({"version":1.2,"downloadURL":"https://dl.example.org/all.zip"})",
         true, std::nullopt, nullptr},
        {"keys match exactly", R"({"Version":"1.2.3","downloadURL":"https://a.example/x"})", true,
         std::nullopt, nullptr},
        {"no download address", R"({"version":"1.2.3"})", true, std::nullopt, nullptr},
        {"intel address of another type",
         R"({"version":"1.2.3","downloadURL":"https://a.example/x","intelDownloadURL":7})", true,
         std::nullopt, nullptr},
        {"bad version", R"({"version":"1.2","downloadURL":"https://a.example/x"})", true,
         std::nullopt, nullptr},
        {"top level array", R"([{"version":"1.2.3","downloadURL":"https://a.example/x"}])", true,
         std::nullopt, nullptr},
        {"top level string", R"("1.2.3")", true, std::nullopt, nullptr},
        {"trailing garbage", R"({"version":"1.2.3","downloadURL":"https://a.example/x"} x)", true,
         std::nullopt, nullptr},
        {"truncated", R"({"version":"1.2.3","downloadURL":"https://a.)", true, std::nullopt,
         nullptr},
        {"empty", "", true, std::nullopt, nullptr},
        {"invalid UTF-8", "{\"version\":\"1.2.3\xff\",\"downloadURL\":\"https://a.example/x\"}",
         false, std::nullopt, nullptr},
    };
    for (const FeedCase& c : cases) {
        std::optional<AppRelease> r = AppRelease::from_feed(QByteArray(c.json), c.intel);
        ASSERT_EQ(r.has_value(), c.components.has_value()) << c.what;
        if (!r) continue;
        EXPECT_EQ(r->components, *c.components) << c.what;
        EXPECT_EQ(r->downloadURL.toString().toStdString(), c.url) << c.what;
    }
}

TEST(AppReleaseTest, VersionTextStaysAsWritten) {
    auto r = AppRelease::from_feed(
        R"({"version":"007.0.10","downloadURL":"https://a.example/x",
            "intelDownloadURL":"https://a.example/y"})",
        true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "007.0.10");
}

TEST(AppReleaseTest, FeedAddress) {
    EXPECT_EQ(AppRelease::feed("updates.example.org").toString(),
              "https://updates.example.org/updates/quenfor-zq.json");
    EXPECT_EQ(AppRelease::feed("127.0.0.1:4443").toString(),
              "https://127.0.0.1:4443/updates/quenfor-zq.json");
}

}  // namespace
