// The update check against a local HTTPS server: the outcomes, the limits on
// the answer, redirects, and the two time-outs (idle and overall), which the
// tests set short.
#include <QSslConfiguration>

#include "QuenforZQ/update/update_model.h"
#include "tests/QuenforZQ/https_server.h"
#include "tests/QuenforZQ/launcher_fixture.h"

namespace launcher_test {
namespace {

using Status = AppUpdateModel::Status;
// The path the test server answers under. The settings get their address from AppRelease::feed and
// the server's host instead, so hits(kFeed) counts a check only while both lead to this path.
const QString kFeed = "/updates/quenfor-zq.json";

// Pastes version into the JSON as it stands, so it must hold no quote or backslash. Without intel
// the second address is left out, and then even 9.9.9 is expected to count as no update.
QByteArray feed(const char* version, bool intel = true) {
    QByteArray json = QByteArray(R"({"version":")") + version +
                      R"(","downloadURL":"https://dl.example.org/all.zip")";
    if (intel) json += R"(,"intelDownloadURL":"https://dl.example.org/x64.zip")";
    return json + "}";
}

// A valid feed padded with blanks to exactly size bytes.
QByteArray padded_feed(qsizetype size) {
    // 9.0.0 is far above the tests' own 1.2.3, so an accepted padded answer ends as available and
    // a refused one as unavailable.
    QByteArray json = feed("9.0.0");
    // Whitespace after the opening brace is legal JSON. The bare feed is 118 bytes, so a size of
    // 4000 puts in 3882 blanks; size must not be below 118.
    json.insert(1, QByteArray(size - json.size(), ' '));
    return json;
}

// Lets a failed comparison print words rather than enum numbers. The switch has no default, so a
// compiler can warn when a new status lacks its word.
const char* name(Status s) {
    switch (s) {
        case Status::idle:
            return "idle";
        case Status::checking:
            return "checking";
        case Status::current:
            return "current";
        case Status::unavailable:
            return "unavailable";
        case Status::available:
            return "available";
    }
    return "?";
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // The application object comes first, as the server and the model need its event loop. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override {
        app();
        server = std::make_unique<HttpsServer>(temp.path());
        ASSERT_TRUE(server->listening()) << server->error().toStdString();
        settings.feed = AppRelease::feed(server->host());
        settings.own_version = "1.2.3";
        // The server's certificate is accepted through this authority; the certificate tests clear
        // it before they check.
        settings.extra_authorities = server->authority();
        settings.idle_timeout_ms = 5000;
        settings.deadline_ms = 10000;
    }
    // Makes a new model from the settings as they are now, runs one check to its end and gives the
    // outcome. The model stays in the fixture, so a test can read release() afterwards.
    Status check_once() {
        model = std::make_unique<AppUpdateModel>(settings);
        std::vector<Status> seen;
        // Connected before check(), which has to announce checking before it returns: the first
        // entry of seen is read straight after it.
        auto watch = QObject::connect(model.get(), &AppUpdateModel::changed,
                                      [&] { seen.push_back(model->status()); });
        model->check();
        EXPECT_EQ(seen.front(), Status::checking);
        EXPECT_TRUE(wait_until([&] { return model->status() != Status::checking; }));
        // The slot writes to seen, a local of this function, while the model lives on. Left
        // connected, a later change would write to a vector that is gone.
        QObject::disconnect(watch);
        return model->status();
    }

    // Members are destroyed from the last to the first: the model goes before the server it talks
    // to, and the server before the folder it was given.
    TempFolder temp;
    std::unique_ptr<HttpsServer> server;
    UpdateCheckSettings settings;
    std::unique_ptr<AppUpdateModel> model;
};

struct AnswerCase {
    const char* what;
    HttpsAnswer answer;
    Status expected;
};

TEST_F(UpdateCheckTest, AnswersOfTheFeed) {
    // Own version is 1.2.3, so 1.2.4 is newer and 1.1.9 older. The 404, 500 and 201 answers carry
    // a newer version on purpose: a check that ignored the status would report available.
    const AnswerCase cases[] = {
        {"newer", {200, feed("1.2.4")}, Status::available},
        {"same", {200, feed("1.2.3")}, Status::current},
        {"older", {200, feed("1.1.9")}, Status::current},
        {"no x86-64 address: never newer", {200, feed("9.9.9", false)}, Status::current},
        {"not modified", {304, {}}, Status::unavailable},
        {"not found", {404, feed("1.2.4")}, Status::unavailable},
        {"server error", {500, feed("1.2.4")}, Status::unavailable},
        {"created is not 200", {201, feed("1.2.4")}, Status::unavailable},
        {"malformed", {200, "{\"version\":\"1.2.4\",\"downloadURL\":"}, Status::unavailable},
        {"not JSON", {200, "<html>updates</html>"}, Status::unavailable},
        {"exactly the limit", {200, padded_feed(kFeedMaxBytes)}, Status::available},
        {"one byte over", {200, padded_feed(kFeedMaxBytes + 1)}, Status::unavailable},
        {"one byte over, no length",
         HttpsAnswer(200, padded_feed(kFeedMaxBytes + 1)).without_length(), Status::unavailable},
        {"huge, no length", HttpsAnswer(200, QByteArray(8 << 20, ' ')).without_length(),
         Status::unavailable},
        {"length says huge",
         HttpsAnswer(200, feed("1.2.4")).without_length().header("Content-Length", "10000000"),
         Status::unavailable},
    };
    for (const AnswerCase& c : cases) {
        server->answer(kFeed, c.answer);
        EXPECT_STREQ(name(check_once()), name(c.expected)) << c.what;
        if (c.expected == Status::available) {
            ASSERT_TRUE(model->release()) << c.what;
            // The feed names all.zip as downloadURL and x64.zip as intelDownloadURL; the release
            // must take the second.
            EXPECT_EQ(model->release()->downloadURL.toString(), "https://dl.example.org/x64.zip");
        } else {
            EXPECT_FALSE(model->release()) << c.what;
        }
    }
    // One GET per check, asking for JSON.
    ASSERT_EQ(server->hits(kFeed), static_cast<int>(std::size(cases)));
    // The server notes a request as its request line and Accept header joined by a bar.
    EXPECT_EQ(server->requests().front().toStdString(),
              ("GET " + kFeed + " HTTP/1.1 | Accept: application/json").toStdString());
}

TEST_F(UpdateCheckTest, OwnVersion) {
    // 1.10.0 against 1.9.9 needs a comparison by numbers: compared as text, 1.9.9 would come out
    // as the later one.
    server->answer(kFeed, {200, feed("1.10.0")});
    struct Case {
        std::optional<QString> own;
        Status expected;
        int requests;
    };
    const Case cases[] = {
        {"1.9.9", Status::available, 1},
        {"1.10.0", Status::current, 1},
        {"1.2", Status::unavailable, 1},  // sent, then found wanting
        {std::nullopt, Status::unavailable, 0},
    };
    for (const Case& c : cases) {
        settings.own_version = c.own;
        // The server's count runs on through the cases, so the difference is what belongs to this
        // one.
        int before = server->hits(kFeed);
        EXPECT_STREQ(name(check_once()), name(c.expected)) << c.own.value_or("none").toStdString();
        // Give a stray request time to arrive before counting.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(server->hits(kFeed) - before, c.requests);
    }
}

TEST_F(UpdateCheckTest, Redirects) {
    server->answer("/moved", {200, feed("1.2.4")});
    // Points back at itself, so following it has no end; the check must give up by itself.
    server->answer("/loop", HttpsAnswer(302).header("Location", server->url("/loop").toUtf8()));
    server->answer("/plain", {200, feed("1.2.4")});
    struct Case {
        const char* what;
        QByteArray location;
        Status expected;
    };
    // The first two lead to the same answer, once by a full address and once by a path that has to
    // be resolved against the feed's own.
    const Case cases[] = {
        {"to https", server->url("/moved").toUtf8(), Status::available},
        {"relative", "/moved", Status::available},
        {"to http", ("http://" + server->host() + "/plain").toUtf8(), Status::unavailable},
        {"for ever", server->url("/loop").toUtf8(), Status::unavailable},
    };
    for (const Case& c : cases) {
        server->answer(kFeed, HttpsAnswer(301).header("Location", c.location));
        EXPECT_STREQ(name(check_once()), name(c.expected)) << c.what;
    }
}

TEST_F(UpdateCheckTest, UntrustedCertificate) {
    server->answer(kFeed, {200, feed("1.2.4")});
    settings.extra_authorities.clear();
    EXPECT_EQ(check_once(), Status::unavailable);
}

// The system's authorities as the check finds them. A machine without a
// certificate store trusts no feed, so its check cannot be made; the server's
// authority in the store shows that the check really goes by the store.
TEST_F(UpdateCheckTest, SystemCertificateStore) {
    server->answer(kFeed, {200, feed("1.2.4")});
    settings.extra_authorities.clear();
    // A copy of the process-wide default. It is declared before restore, which holds a reference
    // to it and puts it back however the test ends.
    const QSslConfiguration system = QSslConfiguration::defaultConfiguration();
    struct Restore {
        const QSslConfiguration& tls;
        ~Restore() { QSslConfiguration::setDefaultConfiguration(tls); }
    } restore{system};
    struct Case {
        const char* what;
        QList<QSslCertificate> store;
        Status expected;
    };
    const Case cases[] = {
        {"empty", {}, Status::unavailable},
        {"holds the feed's authority", server->authority(), Status::available},
    };
    for (const Case& c : cases) {
        // Starts from the saved default rather than the current one, so no case inherits the store
        // of the case before.
        QSslConfiguration tls = system;
        tls.setCaCertificates(c.store);  // also ends loading from the system's folders
        QSslConfiguration::setDefaultConfiguration(tls);
        EXPECT_STREQ(name(check_once()), name(c.expected)) << c.what;
    }
}

TEST_F(UpdateCheckTest, NoServer) {
    // Relies on nothing listening on port 1 of this machine, so the connection itself fails and no
    // HTTP answer comes.
    settings.feed = AppRelease::feed("127.0.0.1:1");
    EXPECT_EQ(check_once(), Status::unavailable);
}

// A feed that sends a byte now and then: slower than the idle time-out ends
// at the idle time-out, faster ends at the overall deadline. Without the
// deadline the second would keep checking for ever.
TEST_F(UpdateCheckTest, SlowFeedsEndWithinTheDeadline) {
    // A gap of 3000 ms exceeds the 600 ms idle limit. Gaps of 100 ms keep resetting it, but 4000
    // bytes at that pace would take about 400 seconds, so the 1200 ms deadline ends the check.
    settings.idle_timeout_ms = 600;
    settings.deadline_ms = 1200;
    struct Case {
        const char* what;
        int drip_ms;
    };
    const Case cases[] = {
        {"a byte every few seconds", 3000},
        {"a byte well within the idle time", 100},
    };
    for (const Case& c : cases) {
        server->answer(kFeed, HttpsAnswer(200, padded_feed(4000)).dripping(c.drip_ms));
        EXPECT_EQ(check_once(), Status::unavailable) << c.what;
    }
}

TEST_F(UpdateCheckTest, OneRequestAtATimeAndANewCheckAfterwards) {
    // The answer is spread over time, so the second check() below comes while the first is still
    // under way.
    server->answer(kFeed, HttpsAnswer(200, feed("1.2.4")).dripping(1));
    AppUpdateModel m(settings);
    m.check();
    m.check();
    // requests() is the model's own count and hits() the server's; both must say one.
    EXPECT_EQ(m.requests(), 1);
    ASSERT_TRUE(wait_until([&] { return m.status() != Status::checking; }));
    EXPECT_EQ(m.status(), Status::available);
    EXPECT_EQ(server->hits(kFeed), 1);

    server->answer(kFeed, {200, feed("1.2.3")});
    std::vector<Status> seen;
    QObject::connect(&m, &AppUpdateModel::changed, [&] { seen.push_back(m.status()); });
    m.check();
    ASSERT_TRUE(wait_until([&] { return m.status() != Status::checking; }));
    // Exactly two changes: a new check goes straight from available to checking, with no step
    // through idle.
    EXPECT_EQ(seen, (std::vector<Status>{Status::checking, Status::current}));
    // The release found by the first check is dropped once a later one finds nothing newer.
    EXPECT_FALSE(m.release());
}

}  // namespace
}  // namespace launcher_test
