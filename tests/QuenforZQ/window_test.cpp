// The launcher's window driven as a user would: its faces, the banner,
// Play, drops, Ctrl+O with the real file dialog, the Maintenance menu and
// the removal confirmation, the About box and the update line.
#include <signal.h>
#include <sys/wait.h>

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyleHints>
#include <QTextDocument>
#include <QTextLayout>
#include <QTreeView>
#include <cmath>
#include <map>
#include <set>

#include "QuenforZQ/model/host_record.h"
#include "QuenforZQ/window/about_dialog.h"
#include "QuenforZQ/window/files_section.h"
#include "QuenforZQ/window/game_files_dialog.h"
#include "QuenforZQ/window/handover.h"
#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/style.h"
#include "QuenforZQ/window/update_status_view.h"
#include "tests/QuenforZQ/https_server.h"
#include "tests/QuenforZQ/x_window_fixture.h"

namespace launcher_test {
namespace {

using Style = StatusLine::Style;
// One character, not three dots; the import test looks for it to tell that a long file name was
// shortened.
const QString kEllipsis = QString::fromUtf8("\u2026");

// The texts of the status card's rows, top to bottom.
QStringList card_texts(ContentView& v) {
    // Walks the labels in the order findChildren meets them and skips those without text. It does
    // not ask whether a label is visible, which card_shows does.
    QStringList texts;
    for (QLabel* label : v.statusLines()->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    return texts;
}

// Builds what a file manager would drag: the paths as file addresses, then extra unchanged. The
// caller owns the result; drag_and_drop deletes what it is given.
QMimeData* files_data(const QStringList& paths, const QList<QUrl>& extra = {}) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    data->setUrls(urls + extra);
    return data;
}

// A drag over the zone and the drop, as the platform would send them.
void drag_and_drop(DropZone* zone, QMimeData* data, const std::string& shot = {}) {
    // The centre is sure to lie inside the zone, whatever its size.
    QPoint at = zone->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so the zone's state can be checked on the next lines
    // without waiting.
    QApplication::sendEvent(zone, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(zone->targeted());
    // Between the enter and the drop is the one moment when the zone is marked as a target, so the
    // picture has to be taken here.
    if (!shot.empty()) screenshot(zone->window(), shot);
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(zone, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(zone->targeted());
    // The two events refer to the data without owning it, so it may go only after the drop has
    // been handled.
    delete data;
}

// One face of the card: the tool's lines that lead to it, the rows status_lines should make of
// them, the heading over the files section and whether Play can be pressed. shot names the picture
// and marks failures.
struct FaceCase {
    const char* shot;
    ToolLines lines;
    std::vector<StatusLine> rows;
    const char* heading;
    bool play;
};

TEST_F(WindowTest, TheStatusCardsFacesAndPlay) {
    open_window();
    // The sentence is the tool's missing text, a full stop and fixed advice. The third case passes
    // the text with its own stop and expects this same sentence, with no second stop.
    const QString needed =
        "Still needed: the second disc. Add a Windows 95 disc of Zelquor, The Kaldermoor's disc "
        "image, or the Steam folder.";
    const QString help =
        "Point Quenfor: ZQ at your own copy of Zelquor: the Windows 95 discs or their disc images "
        "(Brimholt and The Selvane too, if you have them), The Kaldermoor, or the Steam folder.";
    // The cases share one model and their order counts. A value not reported stays: brimholt comes
    // in the second case and is still shown in the third and fourth, and with selvane it makes
    // "both expansions" in the last. Notes do not stay: the fourth case reports none and shows
    // none.
    const FaceCase cases[] = {
        {"face_not_set_up",
         {{"any", "0"}, {"ready", "0"}, {"note", "a note without game files"}},
         {{"exclamationmark.circle", "Not set up yet", Style::label_orange},
          {{}, help, Style::secondary}},
         "Your game files",
         false},
        {"face_almost_ready",
         {{"any", "1"},
          {"version", "1.08"},
          {"brimholt", "1"},
          {"missing", "the second disc"},
          {"note", "The movies are left out."},
          {"note", "The music plays from the disc."},
          {"ready", "0"}},
         {{"hammer.circle", "Almost ready", Style::label_orange},
          {{}, "Zelquor (1.08), with Brimholt", Style::headline},
          {{}, needed, Style::secondary},
          {{}, "The movies are left out.", Style::secondary},
          {{}, "The music plays from the disc.", Style::secondary}},
         "Add game files",
         false},
        {"face_almost_ready_missing_ends_its_sentence",
         {{"any", "1"},
          {"version", "1.08"},
          {"missing", "the second disc."},
          {"note", "The movies are left out."},
          {"ready", "0"}},
         {{"hammer.circle", "Almost ready", Style::label_orange},
          {{}, "Zelquor (1.08), with Brimholt", Style::headline},
          {{}, needed, Style::secondary},
          {{}, "The movies are left out.", Style::secondary}},
         "Add game files",
         false},
        {"face_almost_ready_nothing_missing",
         {{"any", "1"}, {"version", "1.08"}, {"missing", ""}, {"ready", "0"}},
         {{"hammer.circle", "Almost ready", Style::label_orange},
          {{}, "Zelquor (1.08), with Brimholt", Style::headline}},
         "Add game files",
         false},
        {"face_ready",
         {{"any", "1"},
          {"version", "1.08 with both"},
          {"selvane", "1"},
          {"missing", "still said"},
          {"ready", "1"}},
         {{"checkmark.circle.fill", "Ready to play", Style::label_green},
          {{}, "Zelquor (1.08 with both), both expansions", Style::headline}},
         "Add game files",
         true},
    };
    for (const FaceCase& c : cases) {
        model->take(c.lines);
        // Checks the rows as plain data first, then the same texts in the widgets, so a failure
        // tells which half went wrong.
        EXPECT_EQ(status_lines(*model), c.rows) << c.shot;
        QStringList texts;
        for (const StatusLine& row : c.rows) texts << row.text;
        EXPECT_EQ(card_texts(view()), texts) << c.shot;
        EXPECT_EQ(view().filesSection()->heading()->text(), c.heading) << c.shot;
        EXPECT_EQ(view().playButton()->isEnabled(), c.play) << c.shot;
        EXPECT_EQ(view().playButton()->text(), "Play");
        // None of the cases reports a summary or an error, so nothing may bring up the banner.
        EXPECT_FALSE(view().banner()->isVisible());
        screenshot(window.get(), c.shot);
    }
}

TEST_F(WindowTest, TheBannerShowsTheMessageAndItsButtonDismissesIt) {
    // The argument replaces the fixture's default answer to the sweep. Its doubled backslashes
    // reach the fake tool as \t and \n escapes within one script line, which the real newline
    // ends.
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    struct Case {
        const char* shot;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"banner_info", "summary", "Copied 3 files from Disc 1. Brimholt is in place too."},
        {"banner_error", "error",
         "The import could not read the disc image: the file ends before its last track. Try "
         "copying the disc again, or use the disc itself."},
    };
    for (const Case& c : cases) {
        // The key decides the look: summary gives information and error gives an error. take()
        // updates the window before it returns, so the next line checks without waiting.
        model->take({{c.key, c.text}});
        ASSERT_TRUE(view().banner()->isVisible()) << c.shot;
        EXPECT_EQ(view().bannerText()->text(), c.text);
        EXPECT_TRUE(view().bannerText()->textInteractionFlags() & Qt::TextSelectableByMouse);
        screenshot(window.get(), c.shot);
        QTest::mouseClick(view().bannerClose(), Qt::LeftButton);
        // The click must clear the message in the model, not merely hide the widget, or the next
        // change of the model would bring the banner back.
        EXPECT_FALSE(model->message());
        EXPECT_FALSE(view().banner()->isVisible()) << c.shot;
    }
}

// The real import tool's answers, a kept save and a refused source, reach
// the banner word for word: the window adds nothing and cuts nothing.
TEST_F(WindowTest, TheRealToolsAnswersReachTheBannerWhole) {
    // The sample game lies beside the real tool when it has been built.
    const fs::path demo = fs::path(ZQTOOL_PROGRAM).parent_path() / "demo";
    if (!fs::exists(demo / "DEMO.EXE")) GTEST_SKIP() << "the sample game is built with the guests";
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    // The fixture has linked its fake under this name, and create_symlink fails when the name is
    // taken.
    fs::remove(helpers / "zqtool");
    fs::create_symlink(ZQTOOL_PROGRAM, helpers / "zqtool");
    const fs::path game = temp.path() / "data" / "Quenfor ZQ" / "Game";
    const fs::path source = temp.path() / "Disc 1";
    put(source / "DEMO.EXE", slurp(demo / "DEMO.EXE"));
    // The source brings a save of its own, so that the copy made from it can differ from it later.
    put(source / "SAVEGAME.002", "the source's save");
    auto dropped = [](const fs::path& p) { return files_data({QString::fromStdString(p)}); };
    open_window();
    DropZone* zone = view().filesSection()->dropZone();
    // This first drop is the import that fills the game folder; the cases below then start from a
    // game already there.
    drag_and_drop(zone, dropped(source));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->ready());
    // Overwrites the copied save, as playing would. The next drop of the same source finds
    // DEMO.EXE unchanged and SAVEGAME.002 different from what was copied, which gives the "1 file"
    // twice in the first case.
    put(game / "SAVEGAME.002", "the player's progress");

    struct Case {
        const char* shot;
        fs::path source;
        Message::Kind kind;
        std::string text;
    };
    // The first source is the folder already imported, the second the game folder itself, which
    // must be refused without touching it.
    const Case cases[] = {
        {"banner_import_kept", source, Message::Kind::info,
         "Nothing needed copying: 1 file was already there, unchanged; kept 1 file that has "
         "changed since it was copied (by the game or by you): SAVEGAME.002."},
        {"banner_import_own_folder", game, Message::Kind::error,
         game.string() +
             " is the launcher's game folder, where it keeps the copied game files and your saved "
             "games: add the game from its disc, a disc image, an archive or the folder it is "
             "installed in. Nothing was changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        drag_and_drop(zone, dropped(c.source));
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->message());
        EXPECT_EQ(model->message()->kind, c.kind);
        EXPECT_TRUE(view().banner()->isVisible());
        EXPECT_EQ(view().bannerText()->text().toStdString(), c.text);
        screenshot(window.get(), c.shot);
    }
    // Checked after both drops: neither the repeated import nor the refused one may replace what
    // the player has written.
    EXPECT_EQ(slurp(game / "SAVEGAME.002"), "the player's progress");
    EXPECT_TRUE(model->ready());
}

TEST_F(WindowTest, PlayRunsTheHostWhichThenCrashes) {
    // The fake prepare answers with the arguments the host is to be started with.
    script("prepare", "write arg\\t--game\\narg\\t/the/game\\n\n");
    // The fake host stays up until the file end-host appears and then dies by signal 11, so the
    // test decides how long the game runs.
    put(fake / "host.end", "wait end-host\nsignal 11\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    ASSERT_TRUE(view().playButton()->isEnabled());
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    // The host is started asynchronously, so the running face is checked only once the model has
    // seen it start.
    ASSERT_TRUE(wait_until([&] { return model->gameRunning(); }));
    EXPECT_EQ(card_texts(view()).front(), "The game is running");
    EXPECT_EQ(view().playButton()->text(), QString::fromUtf8("Playing\u2026"));
    EXPECT_FALSE(view().playButton()->isEnabled());
    EXPECT_TRUE(view().stopButton()->isVisible());
    EXPECT_TRUE(view().stopButton()->isEnabled());
    // Maintenance and the choosing of files both change the game folder, so they are shut while
    // the game uses it.
    EXPECT_FALSE(view().maintenanceButton()->isEnabled());
    EXPECT_FALSE(view().filesSection()->dropZone()->chooseButton()->isEnabled());
    screenshot(window.get(), "playing");
    // Return while the game runs starts nothing more.
    QTest::keyClick(window.get(), Qt::Key_Return);
    // Lets the fake host go on to its signal.
    touch("end-host");
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
    EXPECT_EQ(card_texts(view()).front(), "Ready to play");
    EXPECT_EQ(view().playButton()->text(), "Play");
    EXPECT_FALSE(view().stopButton()->isVisible());
    ASSERT_TRUE(model->message());
    // The fake wrote nothing into its log, so no line from the host stands between the signal and
    // the place of the log. On Linux signal 11 is the segmentation fault.
    EXPECT_EQ(view().bannerText()->text().toStdString(),
              "The game stopped unexpectedly.\nIt was stopped by signal 11 (Segmentation "
              "fault).\nIts log (Maintenance, Show Logs in File Manager):\n" +
                  paths.game_log().toStdString());
    screenshot(window.get(), "banner_game_crashed");
    std::vector<std::string> runs = tool_runs();
    // Counts the clicks and the Return above: had Return started a second play, prepare would have
    // run twice.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "prepare"), 1);
}

// Stop, through the real import tool and game host, on a game that hangs
// without calling anything; the host runs headless.
class StopWindowTest : public WindowTest {
protected:
    // A skip here keeps the test body from running, while TearDown still runs and so has to cope
    // with a set-up that stopped half way.
    void SetUp() override {
        WindowTest::SetUp();
#ifndef HUNG_GAME_PROGRAM
        GTEST_SKIP() << "the game that hangs is built with the guests";
#else
        // Takes away the links to the fakes that the base set-up made, so that the real tool and
        // host can be linked under the same names.
        for (const char* name : {"zqtool", "quenfor-zq-game"}) fs::remove(helpers / name);
        fs::create_symlink(ZQTOOL_PROGRAM, helpers / "zqtool");
        fs::create_symlink(HOST_PROGRAM, helpers / "quenfor-zq-game");
        ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The game is offered from a folder of its own under the name DEMO.EXE, the one the sample
        // game has in these tests.
        fs::create_directories(temp.path() / "hung");
        fs::copy_file(HUNG_GAME_PROGRAM, temp.path() / "hung" / "DEMO.EXE");
#endif
    }
    void TearDown() override {
        // A host left by a failed test ends with it.
        if (std::optional<HostRecord> host = host_record::running(paths.logs))
            ::kill(host->host.pid, SIGKILL);
        // Comes last: the host above is found through its record in the logs folder, which must
        // still be there when it is looked up.
        WindowTest::TearDown();
    }
    // The window over a model that has imported the game that hangs.
    void open_imported() {
        // The import is finished before the window is made, so the window starts with a game that
        // is ready. open_window is not used, as it would open the window first.
        start_model();
        ASSERT_TRUE(settle());
        model->add({QString::fromStdString((temp.path() / "hung").string())});
        ASSERT_TRUE(settle());
        // A failure here would make Play useless to the tests that follow, so it stops with the
        // tool's own words, if there are any.
        ASSERT_TRUE(model->ready())
            << (model->message() ? model->message()->text.toStdString() : std::string());
        // Takes away the import's summary, so that the banner seen later holds what the game's end
        // says.
        model->dismissMessage();
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
    }
    // Play, until the program loops in the host; answers the host's id.
    pid_t play_until_hung() {
        // Goes by the log rather than by gameRunning: the host counts as running before the
        // program has reached its loop, and a stop that early would not meet a hung game.
        QTest::mouseClick(view().playButton(), Qt::LeftButton);
        const fs::path log = paths.game_log().toStdString();
        EXPECT_TRUE(wait_until([&] {
            return slurp(log).find("hung game: looping") != std::string::npos;
        })) << slurp(log);
        std::optional<HostRecord> host = host_record::running(paths.logs);
        EXPECT_TRUE(host);
        // 0 stands for no host found. A caller that signals the result has to rule it out first.
        return host ? host->host.pid : 0;
    }
    // The lock is free: another launcher acts.
    void expect_free() {
        // Acts as a second launcher on the same folders. Its own start-up run has to end before it
        // is asked for something, and the message shows that the request was carried out rather
        // than refused.
        AppModel probe(paths);
        EXPECT_TRUE(wait_until([&] { return probe.toolRuns() == 0; }));
        probe.resetWindowSettings();
        ASSERT_TRUE(probe.message());
        EXPECT_EQ(probe.message()->text, "The game's window settings are back to their defaults.");
    }
    // Reaps a host this test process started, once it has ended; false when
    // it still runs at the deadline (the tear-down kills it).
    static bool reaped(pid_t pid) {
        // waitpid gives 0 while the child runs and its id once it has been collected. An id of 0
        // or less is turned away first, since waitpid would take it to mean a group of children.
        return pid > 0 && wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    }
};

TEST_F(StopWindowTest, StopEndsAGameThatHangs) {
    open_imported();
    // The id is not needed here, as the model itself stops the game.
    play_until_hung();
    ASSERT_TRUE(view().stopButton()->isVisible());
    EXPECT_FALSE(view().playButton()->isEnabled());
    screenshot(window.get(), "playing_with_stop");
    // For a double click's time after Stop appears a mouse click on it is ignored, so clicking at
    // once would do nothing and the wait below would run out.
    ASSERT_TRUE(wait_until([&] { return view().stopTakesClicks(); }));
    QTest::mouseClick(view().stopButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    EXPECT_FALSE(view().stopButton()->isVisible());
    EXPECT_TRUE(view().playButton()->isEnabled());
    ASSERT_TRUE(model->message());
    // The user asked for this end, so it is told as information, although the host did not finish
    // by itself.
    EXPECT_EQ(model->message()->kind, Message::Kind::info);
    EXPECT_EQ(view().bannerText()->text(), "The game was stopped.");
    screenshot(window.get(), "banner_game_stopped");
    // Stopping must also release the game folder, or the next launcher could not work on it.
    expect_free();
}

// The window that started the game is closed; the one opened next finds
// the game, says so truly, and stops it.
TEST_F(StopWindowTest, AWindowOpenedLaterFindsTheGameAndStopsIt) {
    open_imported();
    pid_t host = play_until_hung();
    // The window was built on the model by reference, so it has to go first. The host is a process
    // of its own and runs on.
    window.reset();
    model.reset();
    // The new model has started nothing, so whatever it says about a running game it found out
    // from what the host left on record.
    start_model();
    window = std::make_unique<MainWindow>(*model, settings);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
    // The banner is read after the start-up run has ended, so that its answer cannot change the
    // text in between.
    ASSERT_TRUE(wait_until([&] { return model->toolRuns() == 0; }));
    EXPECT_EQ(view().bannerText()->text(),
              "The game is still running, started earlier from Quenfor: ZQ. Stop ends it.");
    EXPECT_TRUE(view().stopButton()->isVisible());
    EXPECT_FALSE(view().playButton()->isEnabled());
    EXPECT_EQ(view().playButton()->text(), QString::fromUtf8("Playing\u2026"));
    EXPECT_FALSE(view().maintenanceButton()->isEnabled());
    screenshot(window.get(), "game_found_running");
    ASSERT_TRUE(wait_until([&] { return view().stopTakesClicks(); }));
    QTest::mouseClick(view().stopButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    EXPECT_EQ(view().bannerText()->text(), "The game was stopped.");
    EXPECT_TRUE(view().playButton()->isEnabled());
    // The host was started by this process, so it remains its child though the model that started
    // it is gone; collecting it shows that it really ended.
    EXPECT_TRUE(reaped(host));
    expect_free();
}

// Stop comes in beside Play, not in its place. A click on it within a
// double click's time of its coming belongs to a double click on Play and
// does nothing; the keyboard stops the game at once.
TEST_F(WindowTest, StopTakesTheKeyboardAtOnceAndTheMouseOnceADoubleClickIsOver) {
    script("prepare", "write arg\\t--run\\n\n");
    // No test creates the file "never", so this host ends by being stopped and in no other way.
    put(fake / "host.end", "wait never\nexit 0\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // A double click's time longer than any test takes: the click below
    // falls within it however busy the machine.
    QStyleHints* hints = QGuiApplication::styleHints();
    // The interval belongs to the whole application, so it is put back even when an ASSERT leaves
    // the test early.
    struct Restore {
        QStyleHints* hints;
        int interval;
        ~Restore() { hints->setMouseDoubleClickInterval(interval); }
    } restore{hints, hints->mouseDoubleClickInterval()};
    // Ten minutes, in milliseconds.
    hints->setMouseDoubleClickInterval(600000);
    // Gives a widget's rectangle in the window's coordinates, so that places taken before and
    // after a new layout can be compared.
    auto place = [&](QWidget* w) { return QRect(w->mapTo(window.get(), QPoint()), w->size()); };
    // Showing Stop starts a new layout that settles over several rounds of events; places read
    // before that would be the old ones.
    auto laid_out = [] {
        for (int pass = 0; pass < 4; ++pass) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    };
    // Taken before the click, as this is where the second click of a double click would land.
    const QRect play = place(view().playButton());
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return model->hostRunning(); }));
    laid_out();
    ASSERT_TRUE(view().stopButton()->isVisible());
    // Play's label grows from "Play" to "Playing…". Its right edge must stay and its old centre
    // must still lie on it, so a second click there meets the disabled Play and not Stop.
    EXPECT_EQ(place(view().playButton()).right(), play.right());
    EXPECT_TRUE(place(view().playButton()).contains(play.center()));
    EXPECT_FALSE(place(view().stopButton()).intersects(play));
    // A single click and a double click, both within the ten minutes, so both must be ignored.
    QTest::mouseClick(view().stopButton(), Qt::LeftButton);
    QTest::mouseDClick(view().stopButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view().stopTakesClicks());
    // stopping() would be true from the moment a stop was accepted, so this shows that none was,
    // without waiting for the host to end.
    EXPECT_FALSE(model->stopping());
    EXPECT_TRUE(model->hostRunning());
    // The same button by keyboard and at the same early moment: a key press cannot be the tail of
    // a double click on Play.
    QTest::keyClick(view().stopButton(), Qt::Key_Space);
    EXPECT_TRUE(model->stopping());
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    ASSERT_TRUE(model->message());
    EXPECT_EQ(model->message()->text, "The game was stopped.");
}

// A path in a wrapped text starts a line of its own where it does not fit,
// never split after its first "/", at any width; what is copied from the
// banner is the text as the launcher said it.
TEST_F(WindowTest, APathInTheBannerBreaksOnlyWhereAReaderExpects) {
    // Holds paths in three settings: after a blank and with a blank inside, after a blank alone,
    // and after a bracket and a quotation mark.
    const QString text =
        "There is not room enough in /tmp/launcher_test_AbCdEf/data/Quenfor ZQ for DEMO.EXE "
        "from /usr/libexec/quenfor-zq/demo (or \"/opt/games/demo\"): the files it replaces or "
        "adds need at least 17.5 KB, and 16.0 KB is free.";
    // The text as the banner lays it out. It may differ from the original in where it allows a
    // break, which is why the copied text is compared further down.
    const QString shown = paths_breakable(text);
    const QFont font = text_style(TextStyle::body);
    // 201 widths, from 100 to 700 pixels in steps of three, so that line ends fall in many
    // different places of the text.
    for (int width = 100; width <= 700; width += 3) {
        QTextLayout layout(shown, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A line holds no text until its width is set, so this has to come before its start
            // and length are read.
            line.setLineWidth(width);
            QString piece = shown.mid(line.textStart(), line.textLength());
            while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
            // True for a line that is just "/" or that ends in "/" after a blank, a bracket or a
            // quotation mark. "room enough in /" is such a split, while "/tmp/" is not, as a
            // letter stands before its last slash.
            const bool split_at_its_root =
                piece.endsWith(u'/') &&
                (piece.size() == 1 || QString(" (\"'").contains(piece[piece.size() - 2]));
            EXPECT_FALSE(split_at_its_root) << width << " px: \"" << piece.toStdString() << "\"";
        }
        layout.endLayout();
    }

    open_window();
    model->take({{"error", text}});
    ASSERT_TRUE(view().banner()->isVisible());
    // Selects everything and copies it by keyboard, as a user would, rather than reading the
    // label's text.
    view().bannerText()->setSelection(0, int(view().bannerText()->text().size()));
    QTest::keyClick(view().bannerText(), Qt::Key_C, Qt::ControlModifier);
    // Compared with the original: anything put in to guide the line breaks must not reach the
    // clipboard.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
}

// A host killed from outside: the banner names the signal, and none of
// the host's routine lines.
TEST_F(StopWindowTest, AHostKilledFromOutsideNamesTheSignal) {
    open_imported();
    pid_t host = play_until_hung();
    // kill() with 0 would signal this test's own process group, so a host that was not found has
    // to end the test here.
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !model->hostRunning(); }));
    // Signal 9 comes from outside and gives the host no chance to write a last line, so the text
    // goes from the signal straight to the log's place.
    EXPECT_EQ(view().bannerText()->text().toStdString(),
              "The game stopped unexpectedly.\nIt was stopped by signal 9 (Killed).\nIts log "
              "(Maintenance, Show Logs in File Manager):\n" +
                  paths.game_log().toStdString());
    screenshot(window.get(), "banner_game_killed");
    expect_free();
}

// Each play keeps the log of the one before as game.log.1; after a game
// that ended badly the banner's Show Log opens the log of that game, and
// says so when nothing can open it.
TEST_F(WindowTest, TheLogOfThePlayBeforeIsKeptAndShowLogOpensTheOneThatTellsTheEnd) {
    // The prepare script stays the same for all three plays; what differs is the host's, written
    // anew in the loop.
    script("prepare", "write arg\\t--game\\narg\\t/the/game\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    const fs::path log = paths.game_log().toStdString();
    const fs::path previous = paths.previous_game_log().toStdString();
    struct Run {
        const char* host;    // how the fake host ends
        const char* said;    // what it writes into its log
        bool banner;         // the end is told, with Show Log
        const char* before;  // what game.log.1 then tells
    };
    // After the first play there is no older log. The second, a normal end, moves "first run" to
    // game.log.1 and shows no banner. The third, exit status 3, moves "second run" there, which
    // drops "first run".
    const Run runs[] = {
        {"say first run\\n\nwait end-host\nsignal 11\n", "first run", true, nullptr},
        {"say second run\\n\nwait end-host\nexit 0\n", "second run", false, "first run"},
        {"say third run\\n\nwait end-host\nexit 3\n", "third run", true, "second run"},
    };
    for (const Run& r : runs) {
        put(fake / "host.end", r.host);
        model->play();
        ASSERT_TRUE(wait_until([&] { return model->gameRunning(); })) << r.host;
        // Once a new game runs, the button of an earlier bad end must be gone, as its log has just
        // been moved aside.
        EXPECT_FALSE(view().bannerShowLog()->isVisible());
        touch("end-host");
        ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); })) << r.host;
        // Left in place, the file would let the next host end at once, before gameRunning could be
        // seen.
        fs::remove(fake / "end-host");
        // The newest play's words are in game.log itself, not in the kept one.
        EXPECT_NE(slurp(log).find(r.said), std::string::npos) << slurp(log);
        if (r.before)
            EXPECT_NE(slurp(previous).find(r.before), std::string::npos) << slurp(previous);
        else
            EXPECT_FALSE(fs::exists(previous));
        EXPECT_EQ(view().bannerShowLog()->isVisible(), r.banner) << r.host;
        if (!r.banner) continue;
        screenshot(window.get(), "banner_show_log");
        // The fixture collects what it was asked to open, so the list is emptied to compare this
        // click alone.
        opened_files.clear();
        QTest::mouseClick(view().bannerShowLog(), Qt::LeftButton);
        // Exactly one file, and it is the log of the game that has just ended, not game.log.1.
        EXPECT_EQ(opened_files, std::vector<std::string>{log.string()});
    }
}

// Show Log with no program for logs: the game's end stays told, its fault
// line and all, with why the log did not open under it (once, however often
// it is tried); a banner that has gone meanwhile comes back with the log's
// path.
TEST_F(WindowTest, ShowLogWithoutAProgramKeepsTheCrashsFaultLine) {
    script("prepare", "write arg\\t--game\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // No wait here: the host writes its fault line and ends with status 3 at once.
    put(fake / "host.end", "say [host] fault: in sub_00401000: a write to 0x00000010\\n\nexit 3\n");
    model->play();
    // Waits for the end's log as well as for the end, since Show Log depends on it.
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning() && model->endLog(); }));
    ASSERT_TRUE(model->message());
    const QString crash = model->message()->text;
    // The line break before the bracket matters: the fault has to stand on a line of its own.
    EXPECT_NE(crash.indexOf("\n[host] fault: in sub_00401000: a write"), -1) << crash.toStdString();
    files_open = false;
    // The log's file and folder, to open it by hand.
    const QString unopened =
        "The log could not be opened: no program to show it was found. It is the file game.log "
        "in the folder:\n" +
        paths.logs;
    // Two clicks and one expected text: the second must replace the note the first one added, not
    // add another below it.
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(view().bannerShowLog(), Qt::LeftButton);
        ASSERT_TRUE(model->message());
        EXPECT_EQ(model->message()->text, crash + "\n" + unopened) << click;
        // The banner still tells of a crash, so the added note must not turn it into information.
        EXPECT_EQ(model->message()->kind, Message::Kind::error);
        EXPECT_TRUE(view().bannerShowLog()->isVisible()) << "it may be tried again";
    }
    screenshot(window.get(), "banner_crash_log_unopened");
}

TEST_F(WindowTest, ReturnPlaysOnlyWhenPlayIsEnabled) {
    // The fake prepare leaves an error message and fails, which makes a message the sign that Play
    // was started.
    script("prepare", "write ready\\t1\\nerror\\tprepare ran\\n\nexit 1\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t0\\n\n");
    QTest::keyClick(window.get(), Qt::Key_Return);
    // Gives a wrongly started play the chance to begin before settle() waits for it to finish.
    QTest::qWait(0);
    ASSERT_TRUE(settle());
    // No message means prepare did not run, so Return on the disabled Play had no effect.
    EXPECT_FALSE(model->message());
    // The one thing changed between the two key presses is ready, so it alone explains the
    // different result.
    model->take({{"ready", "1"}});
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return model->message().has_value(); }));
    EXPECT_EQ(model->message()->text, "prepare ran");
}

TEST_F(WindowTest, DropsOfFilesAndFoldersImportWithProgressAndCancel) {
    // The script halts in two places so that the window can be looked at. At 0.4 it touches at-bar
    // and waits for go-1. Then it reports 0 with a long name, touches at-spinner, ignores the
    // request to end and waits for go-2, which keeps it alive while the cancelling face is
    // checked.
    script("import",
           "write progress\\t0.4 Disc 1/DATA/MAPS.DAT\\n\ntouch at-bar\nwait go-1\n"
           "write progress\\t0 Disc 1/a long name of a file deep inside the folders of the "
           "second disc, far too long for one line.DAT\\n\ntouch at-spinner\n"
           "ignore-term\nwait go-2\nwrite summary\\tCopied.\\n\n");
    // Answers the run that follows the import and brings the card up to date.
    script("status", "write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    open_window();
    DropZone* zone = view().filesSection()->dropZone();
    fs::create_directories(temp.path() / "Disc 1");
    put(temp.path() / "disc2.iso", "iso");
    put(temp.path() / "game.zip", "zip");
    // The order of this list matters: the tool's arguments are compared with it at the end.
    QStringList dropped{QString::fromStdString((temp.path() / "Disc 1").string()),
                        QString::fromStdString((temp.path() / "disc2.iso").string()),
                        QString::fromStdString((temp.path() / "game.zip").string())};
    // A web address goes along with the three paths. It must not reach the tool.
    drag_and_drop(zone, files_data(dropped, {QUrl("https://example.org/not-a-file")}),
                  "drop_targeted");

    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "at-bar"); }))
        << slurp(fake / "argv.log");
    // Exact comparison of a fraction works here, as the model and the test both read the same
    // decimal 0.4.
    ASSERT_TRUE(wait_until([&] { return model->progress() == 0.4; }));
    EXPECT_TRUE(zone->busyShown());
    EXPECT_EQ(zone->progressBar()->maximum(), 1000);
    // The bar runs to 1000, so 0.4 stands at 400.
    EXPECT_EQ(zone->progressBar()->value(), 400);
    EXPECT_EQ(zone->busyText()->shown(), "Copying Disc 1/DATA/MAPS.DAT");
    EXPECT_FALSE(view().maintenanceButton()->isEnabled());
    EXPECT_FALSE(view().playButton()->isEnabled());
    screenshot(window.get(), "import_progress");

    // A drop and Ctrl+O while the import runs are taken and refused.
    drag_and_drop(zone, files_data({dropped[1]}));
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_O));
    // The picker was not even asked. That the second drop was refused shows at the end, where a
    // single import is on record.
    EXPECT_EQ(picker_calls, 0);

    // Lets the fake go on from its first halt to the progress of 0.
    touch("go-1");
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "at-spinner"); }));
    // A reported 0 means that the share is not known, so the model holds no progress rather than a
    // progress of zero.
    ASSERT_TRUE(wait_until([&] { return !model->progress(); }));
    QString status = *model->status();
    // The model keeps the whole name; shortening it is left to the label that shows it.
    EXPECT_TRUE(status.startsWith("Copying Disc 1/a long name")) << status.toStdString();
    // A QProgressBar with a maximum of 0 shows itself as busy, without a share.
    EXPECT_EQ(zone->progressBar()->maximum(), 0);  // indeterminate
    QString shown = zone->busyText()->shown();
    // The middle is cut, so the beginning and the file's own ending stay readable.
    EXPECT_TRUE(shown.contains(kEllipsis)) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith("Copying")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("line.DAT")) << shown.toStdString();
    screenshot(window.get(), "import_indeterminate");

    QTest::mouseClick(zone->cancelButton(), Qt::LeftButton);
    // Still running, as the fake ignores the request to end, so the window has to say that it is
    // waiting.
    EXPECT_EQ(zone->busyText()->text(), QString::fromUtf8("Cancelling\u2026"));
    screenshot(window.get(), "import_cancelling");
    // Now the fake finishes in its own time, after the cancel was asked for.
    touch("go-2");
    ASSERT_TRUE(settle());
    EXPECT_FALSE(zone->busyShown());

    std::vector<std::string> runs = tool_runs();
    std::vector<std::string> imports;
    // Other runs, such as the sweep, stand in the same log, so the imports are picked out by their
    // first word.
    for (const std::string& r : runs)
        if (r.rfind("import", 0) == 0) imports.push_back(r);
    // One import although two drops were made: the one during the import started nothing, then or
    // later.
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0], "import " + (temp.path() / "Disc 1").string() + " " +
                              (temp.path() / "disc2.iso").string() + " " +
                              (temp.path() / "game.zip").string());
}

// Cancel is what the user asked for: the banner says so as information.
TEST_F(WindowTest, ACancelledImportIsNoError) {
    // This import does not end by itself, so the cancel alone can let settle() return.
    script("import", "touch started\nhang\n");
    script("status", "write any\\t0\\nready\\t0\\n\n");
    open_window();
    DropZone* zone = view().filesSection()->dropZone();
    // The test's own folder serves as the source; the fake does not look at it.
    drag_and_drop(zone, files_data({QString::fromStdString(temp.path().string())}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
    // The import is known to have started, so this cancels a running tool and not one still
    // waiting to begin.
    QTest::mouseClick(zone->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->message());
    // Kind and text are compared as one value, so the same words shown as an error would fail.
    EXPECT_EQ(*model->message(),
              (Message{Message::Kind::info, "The import was cancelled. Nothing was changed."}));
    EXPECT_TRUE(view().banner()->isVisible());
    EXPECT_EQ(view().bannerText()->text(), model->message()->text);
    screenshot(window.get(), "banner_import_cancelled");
}

// Closing the window while an import runs asks first: going on keeps the
// window and the import; stopping cancels the import and closes once it
// has ended.
TEST_F(WindowTest, ClosingDuringAnImportAsksFirst) {
    script("import", "touch started\nhang\n");
    script("status", "write any\\t0\\nready\\t0\\n\n");
    open_window();
    // Given straight to the window, as this test is about closing and not about the drop zone.
    window->importWhenIdle({QString::fromStdString(temp.path().string())});
    ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
    struct Case {
        const char* button;
        bool closed;
    };
    // The order counts: "Go On" leaves the import running, and the second case needs it still
    // running to be asked again.
    const Case cases[] = {{"Go On", false}, {"Stop Import and Close", true}};
    for (const Case& c : cases) {
        // close() comes back with the window still open and the question showing, so the test can
        // go on to answer it.
        window->close();
        QMessageBox* box = window->closeQuestion();
        ASSERT_TRUE(box) << c.button;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box, ms_left()));
        EXPECT_EQ(box->text(), "Stop the import and close?");
        EXPECT_TRUE(window->isVisible());
        if (!c.closed) screenshot(box, "close_during_import");
        QAbstractButton* chosen = nullptr;
        // The buttons are found by their labels, so a changed label fails at the ASSERT below and
        // not by pressing the wrong one.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == c.button) chosen = b;
        ASSERT_TRUE(chosen) << c.button;
        QTest::mouseClick(chosen, Qt::LeftButton);
        // The answer is dealt with through the event loop, so the window's state is read once the
        // question has gone.
        ASSERT_TRUE(wait_until([&] { return !window->closeQuestion(); }));
        if (c.closed) {
            ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
            // The window may disappear only after the import has ended, so no import may be under
            // way at this moment.
            EXPECT_FALSE(model->status());
        } else {
            // Gives a close that was wrongly queued the chance to show itself before the window is
            // checked.
            QCoreApplication::processEvents();
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(model->status()) << "the import goes on";
        }
    }
    ASSERT_TRUE(model->message());
    // The message is that of the second case's cancel; going on in the first left none to be
    // dismissed.
    EXPECT_EQ(model->message()->text, "The import was cancelled. Nothing was changed.");
}

// The launcher's own folders under the test's, as the real launcher finds
// them from the environment.
QProcessEnvironment launcher_environment(const fs::path& root) {
    // Starts from this process's environment so that programs and libraries are found as usual,
    // and changes what decides on displays and folders.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these the launcher has no display to open a window on, so a clean exit shows that it
    // did not need one.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
    // With this root the launcher arrives at data/Quenfor ZQ and state/Quenfor ZQ. A test that
    // wants to be found by it has to listen on just those folders.
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((root / "state").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("HOME", QString::fromStdString(root.string()));
    return env;
}

// Runs the real launcher while this window's loop goes on; its exit status.
int run_launcher(const QProcessEnvironment& env, const QStringList& args, const fs::path& in,
                 std::string* err = nullptr) {
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(QString::fromStdString(in.string()));
    launcher.start(LAUNCHER_PROGRAM, args);
    // -1 stands for a launcher that did not start, did not end in time or crashed; no normal exit
    // status has that value.
    if (!launcher.waitForStarted(ms_left())) return -1;
    // The loop has to turn while waiting: the window that the launcher talks to lives in this
    // process, and a blocking wait would leave it unanswered.
    if (!wait_until([&] { return launcher.state() == QProcess::NotRunning; })) {
        // A launcher that is still running at the deadline is ended here, so that it does not
        // outlive the test.
        launcher.kill();
        launcher.waitForFinished();
        return -1;
    }
    // Filled just before the normal return, so after a failure to start or a time-out err is left
    // as it was.
    if (err) *err = launcher.readAllStandardError().toStdString();
    return launcher.exitStatus() == QProcess::NormalExit ? launcher.exitCode() : -1;
}

// A second launcher, started with files (a plain path, relative to where it
// starts, and --import=PATH) while a window is open on the same game files,
// hands them to that window, which imports them; it opens no window of its
// own and needs no display.
TEST_F(WindowTest, ASecondLaunchersFilesAreImportedByTheFirst) {
    script("import", "write summary\\tCopied.\\n\n");
    open_window();
    fs::path support = temp.path() / "data" / "Quenfor ZQ";
    // Must name the folders that launcher_environment leads the second launcher to, or the two
    // would not find each other.
    Handover handover(QString::fromStdString(support.string()),
                      QString::fromStdString((temp.path() / "state" / "Quenfor ZQ").string()));
    ASSERT_TRUE(handover.listen()) << handover.address().toStdString();
    // Connected before the second launcher is started, so that its files cannot arrive unheard.
    QObject::connect(&handover, &Handover::handed, window.get(), &MainWindow::handedOver);
    fs::create_directories(temp.path() / "Disc 1");
    put(temp.path() / "disc 2.iso", "iso");
    std::string err;
    // The first file is given relative to the working directory. The import further down shows its
    // full path, since the window that receives it may run in another directory.
    EXPECT_EQ(
        run_launcher(
            launcher_environment(temp.path()),
            {"disc 2.iso", "--import=" + QString::fromStdString((temp.path() / "Disc 1").string())},
            temp.path(), &err),
        0)
        << err;
    // The other launcher's exit does not mean that the import has begun here. settle() on its own
    // could find nothing under way and return too early.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> runs = tool_runs();
        return std::find_if(runs.begin(), runs.end(), [](const std::string& r) {
                   return r.rfind("import ", 0) == 0;
               }) != runs.end();
    })) << slurp(fake / "argv.log");
    ASSERT_TRUE(settle());
    std::vector<std::string> runs = tool_runs();
    // Both files came in one hand-over and so make one import, in the order of the command line.
    EXPECT_NE(std::find(runs.begin(), runs.end(),
                        "import " + (temp.path() / "disc 2.iso").string() + " " +
                            (temp.path() / "Disc 1").string()),
              runs.end())
        << slurp(fake / "argv.log");
    ASSERT_TRUE(model->message());
    EXPECT_EQ(model->message()->text, "Copied.");
    EXPECT_TRUE(window->isVisible());

    // Without files and without a display of its own, it still finds the
    // window: that comes to the front, and this one ends at once, silent.
    std::vector<QStringList> handed;
    // A second listener beside the window's, connected after the first hand-over, so that it
    // records the empty one alone.
    QObject::connect(&handover, &Handover::handed,
                     [&](const QStringList& files) { handed.push_back(files); });
    err.clear();
    EXPECT_EQ(run_launcher(launcher_environment(temp.path()), {}, temp.path(), &err), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_TRUE(wait_until([&] { return !handed.empty(); }));
    // One hand-over with an empty list: the launcher did call, although it had no files to give.
    EXPECT_EQ(handed, std::vector<QStringList>{QStringList{}});
}

// Files handed over while the game runs wait for its end, and the import's
// answer comes under what the end said: a stop's words, a crash's fault
// line and its Show Log stay.
TEST_F(WindowTest, AnImportThatWaitedForTheGameKeepsWhatItsEndSaid) {
    script("prepare", "write arg\\t--game\\n\n");
    // The import ends at once with a summary; the question is where its words go, not how it runs.
    script("import", "write summary\\tCopied.\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // end is how the case brings its game to a close, said how the banner must then begin, and
    // show_log whether that end has a log to offer.
    struct Case {
        const char* name;
        const char* host;
        std::function<void()> end;
        const char* said;  // the start of what the end says
        bool show_log;
    };
    // In the first case the host would wait on for end-host, but the stop ends it. In the second
    // the file lets it write a fault line and leave with status 3.
    const Case cases[] = {
        {"stopped", "wait end-host\nexit 0\n", [&] { model->stop(); }, "The game was stopped.",
         false},
        {"crashed", "wait end-host\nsay [host] fault: in sub_00401000\\n\nexit 3\n",
         [&] { touch("end-host"); },
         "The game stopped unexpectedly.\n[host] fault: in sub_00401000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An end-host left from the case before would end this host at once, and an old argv.log
        // would show imports that are not this case's.
        fs::remove(fake / "end-host");
        fs::remove(fake / "argv.log");
        put(fake / "host.end", c.host);
        model->play();
        ASSERT_TRUE(wait_until([&] { return model->gameRunning(); }));
        // Named after the case, so the import found below is sure to be the one handed over here.
        const fs::path disc = temp.path() / (std::string(c.name) + ".iso");
        put(disc, "iso");
        window->handedOver({QString::fromStdString(disc.string())});
        QCoreApplication::processEvents();
        // While the game runs the files must wait, so no import may be on record yet.
        for (const std::string& run : tool_runs()) EXPECT_NE(run.rfind("import", 0), 0u) << run;
        c.end();
        // The waiting import begins by itself after the end; nothing in the test starts it.
        ASSERT_TRUE(wait_until([&] {
            const std::vector<std::string> runs = tool_runs();
            return std::find(runs.begin(), runs.end(), "import " + disc.string()) != runs.end();
        })) << slurp(fake / "argv.log");
        ASSERT_TRUE(settle());
        ASSERT_TRUE(model->message());
        // What the end said and the import's answer stand in one message with a blank line between
        // them, the end first.
        const QString text = model->message()->text;
        EXPECT_TRUE(text.startsWith(c.said)) << text.toStdString();
        EXPECT_TRUE(text.endsWith("\n\nCopied.")) << text.toStdString();
        // A successful import does not turn a crash into information: the more serious kind stays.
        EXPECT_EQ(model->message()->kind, c.show_log ? Message::Kind::error : Message::Kind::info);
        EXPECT_EQ(view().bannerShowLog()->isVisible(), c.show_log);
        screenshot(window.get(), std::string("banner_import_after_game_") + c.name);
        // Without this the next case's end would meet the text of this one.
        model->dismissMessage();
    }
}

// A launcher started while the window, asked to close during an import,
// is closing: the window takes no files, which would go with it. The
// launcher waits, and says so; the window kept open after all (Go On) takes
// them and imports them; closed, it lets the launcher open a window of its
// own, which imports them.
TEST_F(WindowTest, ALauncherStartedWhileTheWindowClosesHasItsFilesImported) {
    const fs::path demo = fs::path(ZQTOOL_PROGRAM).parent_path() / "demo";
    if (!fs::exists(demo / "DEMO.EXE")) GTEST_SKIP() << "the sample game is built with the guests";
    // Used by this window's own imports, which hang until they are cancelled. The second launcher
    // is the real program and does not follow these scripts.
    script("import", "touch started\nhang\n");
    script("status", "write any\\t0\\nready\\t0\\n\n");
    open_window();
    const fs::path support = temp.path() / "data" / "Quenfor ZQ";
    // Held by pointer because the test has to end it before the window's process would, to play
    // the part of a launcher that has gone.
    auto handover = std::make_unique<Handover>(
        QString::fromStdString(support.string()),
        QString::fromStdString((temp.path() / "state" / "Quenfor ZQ").string()));
    ASSERT_TRUE(handover->listen()) << handover->address().toStdString();
    // Asked when another launcher calls. It also covers the time without a window, as there is
    // then nobody to take the files.
    handover->holdWhile([this] { return !window || window->closing(); });
    QObject::connect(handover.get(), &Handover::handed, window.get(), &MainWindow::handedOver);
    // Answers the launchers that were held, once the user has decided to stay.
    QObject::connect(window.get(), &MainWindow::stayedOpen, handover.get(), &Handover::release);
    QProcessEnvironment env = launcher_environment(temp.path());
    // This launcher is to open a window of its own in the second case, so it needs a platform that
    // works without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const std::string import_demo = "import " + demo.string();
    struct Case {
        const char* button;
        bool closed;
    };
    // "Go On" comes first because it leaves the window open for the second case, which closes it
    // for good.
    for (const Case c : {Case{"Go On", false}, Case{"Stop Import and Close", true}}) {
        SCOPED_TRACE(c.button);
        // Removed so that the wait below sees this round's import start and not the last one's
        // file.
        fs::remove(fake / "started");
        fs::remove(fake / "argv.log");
        window->importWhenIdle({QString::fromStdString(temp.path().string())});
        ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
        // From here until the question is answered the window counts as closing, which is the
        // state the second launcher has to meet.
        window->close();
        QMessageBox* box = window->closeQuestion();
        ASSERT_TRUE(box);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box, ms_left()));

        // Not run_launcher, which waits for the end: this launcher has to be watched while it is
        // held.
        QProcess second;
        second.setProcessEnvironment(env);
        second.setWorkingDirectory(QString::fromStdString(temp.path().string()));
        second.start(LAUNCHER_PROGRAM, {QString::fromStdString(demo.string())});
        ASSERT_TRUE(second.waitForStarted(ms_left()));
        std::string err;
        ASSERT_TRUE(wait_until([&] {
            // The words may arrive in pieces, so they are gathered until the sentence is there.
            err += second.readAllStandardError().toStdString();
            return err.find("is closing") != std::string::npos;
        })) << err;
        // The whole output is compared, so the notice must come once and nothing else with it.
        EXPECT_EQ(err,
                  "quenfor-zq: the window open on these game files is closing; this launcher "
                  "opens its own once it has closed.\n");
        EXPECT_EQ(second.state(), QProcess::Running);
        // The held files must not have reached the tool while the question is still open.
        for (const std::string& run : tool_runs()) EXPECT_NE(run, import_demo);
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == c.button) chosen = b;
        ASSERT_TRUE(chosen);
        QTest::mouseClick(chosen, Qt::LeftButton);
        if (!c.closed) {
            // Taken: that launcher ends, and the files wait for the import
            // under way.
            ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }));
            // The launcher has passed its files on and has nothing left to do, so it ends well
            // without opening a window.
            EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
            // The hanging import is in the way of the files just taken; cancelling it lets them
            // have their turn.
            model->cancelImport();
            ASSERT_TRUE(wait_until([&] {
                const std::vector<std::string> runs = tool_runs();
                return std::find(runs.begin(), runs.end(), import_demo) != runs.end();
            })) << slurp(fake / "argv.log");
            ASSERT_TRUE(wait_until([&] { return fs::exists(fake / "started"); }));
            // The second import follows the same hanging script and has to be cancelled too before
            // settle() can return.
            model->cancelImport();
            ASSERT_TRUE(settle());
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
        // The window has gone, but its address is still there until the hand-over object is
        // destroyed, so the launcher keeps waiting.
        EXPECT_EQ(second.state(), QProcess::Running);
        // The window's process ends, and its address with it.
        handover.reset();
        // The file lands in the real game folder, which shows that the launcher imported with the
        // real tool and not this test's fake.
        ASSERT_TRUE(wait_until([&] { return fs::exists(support / "Game" / "DEMO.EXE"); }))
            << second.readAllStandardError().toStdString();
        EXPECT_EQ(second.state(), QProcess::Running) << "its own window is open";
        // That window now takes what a next launcher hands over.
        std::string next_err;
        // A launcher without files or display ends with 0 and no words when a window takes its
        // call. This window's hand-over has gone, so it is the second launcher that answers.
        EXPECT_EQ(run_launcher(launcher_environment(temp.path()), {}, temp.path(), &next_err), 0)
            << next_err;
        EXPECT_EQ(next_err, "");
        // Asked to end first and killed if it does not, as it would otherwise stay behind with its
        // window open.
        second.terminate();
        if (!second.waitForFinished(ms_left())) second.kill();
        second.waitForFinished();
    }
}

// What a file manager that takes the launcher's entry for folders hands it
// (a second launcher, or the command line): its own log folder, its game
// folder or what lies in them is never imported, and the banner says why.
TEST_F(WindowTest, TheLaunchersOwnFoldersHandedOverAreNeverImported) {
    // The sweep also reports where the game folder is; the window must recognise that folder as
    // its own.
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\nfolder\\t" +
                (temp.path() / "support" / "Game").string() + "\\n\n");
    Handover handover(QString::fromStdString((temp.path() / "data" / "Quenfor ZQ").string()),
                      QString::fromStdString((temp.path() / "state" / "Quenfor ZQ").string()));
    ASSERT_TRUE(handover.listen()) << handover.address().toStdString();
    QObject::connect(&handover, &Handover::handed, window.get(), &MainWindow::handedOver);
    // The same folder the sweep reported. The data folder given to the hand-over is a different
    // one, so the match can come only from the tool's report.
    const fs::path game = temp.path() / "support" / "Game";
    put(game / "DEMO.EXE", "the copied program");
    fs::create_directories(paths.logs.toStdString());
    const std::string own_logs =
        "Quenfor: ZQ was asked to open its own log folder. It holds no game files, so nothing "
        "was imported. It is:\n";
    const std::string own_game =
        "Quenfor: ZQ was asked to open its own game folder, where it keeps the copied game "
        "files, so nothing was imported. It is:\n";
    struct Case {
        fs::path given;
        std::string said;
    };
    // Covers a folder itself, a file inside it and, in the last case, the folder that contains the
    // game folder. That one has to be refused as well, as importing it would take in the game
    // folder.
    const Case cases[] = {
        {paths.logs.toStdString(), own_logs},
        {paths.game_log().toStdString(), own_logs},
        {game, own_game},
        {game / "DEMO.EXE", own_game},
        {temp.path() / "support", own_game},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.string());
        // Clears the message of the last case, so that the wait below cannot be satisfied by it.
        model->dismissMessage();
        std::string err;
        EXPECT_EQ(run_launcher(launcher_environment(temp.path()),
                               {QString::fromStdString(c.given.string())}, temp.path(), &err),
                  0)
            << err;
        ASSERT_TRUE(wait_until([&] { return model->message().has_value(); }));
        // The text is the explanation followed by the path as it was handed over, not the folder
        // it belongs to: for DEMO.EXE it ends with the file's path.
        EXPECT_EQ(*model->message(), (Message{Message::Kind::info,
                                              QString::fromStdString(c.said + c.given.string())}));
    }
    screenshot(window.get(), "banner_own_folder_handed_over");
    ASSERT_TRUE(settle());
    // Counted after everything has come to rest, so an import that had been put off would be on
    // record too.
    for (const std::string& run : tool_runs()) EXPECT_NE(run.rfind("import", 0), 0u) << run;
}

// The window follows what the command line did beside it: after a --clear
// of the real launcher, its card says the files are gone, with no action
// of its own.
TEST_F(WindowTest, TheWindowFollowsAClearFromTheCommandLine) {
    // The real tool finds the game files' folder as the launcher does.
    QProcessEnvironment env = launcher_environment(temp.path());
    // Sets the two folder variables for this process and puts them back at the end. A variable
    // that was not set is kept as an empty optional, so it is unset again and not left as an empty
    // text.
    struct Folders {
        std::vector<std::pair<std::string, std::optional<std::string>>> kept;
        explicit Folders(const QProcessEnvironment& env) {
            for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
                // The value is copied into a string below, since the pointer from getenv may no
                // longer hold after setenv.
                const char* was = std::getenv(v);
                kept.emplace_back(v, was ? std::optional<std::string>(was) : std::nullopt);
                ::setenv(v, env.value(v).toLocal8Bit().constData(), 1);
            }
        }
        ~Folders() {
            for (auto& [name, value] : kept)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } folders(env);
    // A helpers folder of its own with nothing in it but a link to the real tool, apart from the
    // fixture's fakes.
    fs::path real = temp.path() / "real";
    fs::create_directories(real);
    fs::create_symlink(ZQTOOL_PROGRAM, real / "zqtool");
    // Has to be replaced before open_window, which builds the model on these paths. The folders
    // are those the command line will find through env.
    paths = LauncherPaths::with_helpers(
        QString::fromStdString((temp.path() / "data" / "Quenfor ZQ").string()),
        QString::fromStdString((temp.path() / "state" / "Quenfor ZQ").string()),
        QString::fromStdString(real.string()));
    open_window();
    QString demo =
        QString::fromStdString((fs::path(ZQTOOL_PROGRAM).parent_path() / "demo").string());
    model->add({demo});
    ASSERT_TRUE(settle());
    ASSERT_TRUE(model->hasData()) << (model->message() ? model->message()->text.toStdString() : "");
    // value(0) gives an empty text when there are no rows, so a missing card fails the comparison
    // and does not stop the program.
    EXPECT_EQ(card_texts(view()).value(0), "Ready to play");
    std::string err;
    // The clearing is done by another process. This window gets no call and must notice the change
    // to the folder by itself.
    EXPECT_EQ(run_launcher(env, {"--clear"}, temp.path(), &err), 0) << err;
    // Waits for the follow-up run to end as well, so that the card is not read between the change
    // and the tool's answer.
    ASSERT_TRUE(wait_until([&] { return !model->hasData() && model->toolRuns() == 0; }));
    EXPECT_EQ(card_texts(view()).value(0), "Not set up yet");
    screenshot(window.get(), "window_after_command_line_clear");
}

TEST_F(WindowTest, ADropWithoutFilesChangesNothing) {
    open_window();
    auto* data = new QMimeData;
    data->setUrls({QUrl("https://example.org/page")});
    // The helper also checks that the drop is accepted, so the zone takes the drag and then finds
    // nothing in it to import.
    drag_and_drop(view().filesSection()->dropZone(), data);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(model->message());
    // The sweep of the start is the one run on record: no import was tried, not even with an empty
    // list.
    EXPECT_EQ(tool_runs(), std::vector<std::string>{"sweep"});
}

TEST_F(WindowTest, CtrlOChoosesFilesUnlessTheGameRuns) {
    put(fake / "host.end", "wait end-host\nexit 0\n");
    script("prepare", "write arg\\t--run\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // What the fixture's picker will hand back. The file need not exist, as the fake tool does not
    // open it.
    picked = {"/nowhere/disc.iso"};
    model->play();
    ASSERT_TRUE(wait_until([&] { return model->gameRunning(); }));
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_O));
    // The key is ignored before the picker is reached, so the user is not asked for files that
    // could not be taken.
    EXPECT_EQ(picker_calls, 0);
    touch("end-host");
    ASSERT_TRUE(wait_until([&] { return !model->gameRunning(); }));
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_O));
    // The same key after the end asks once: the first press was dropped and not kept for later.
    EXPECT_EQ(picker_calls, 1);
    ASSERT_TRUE(settle());
    std::vector<std::string> runs = tool_runs();
    EXPECT_NE(std::find(runs.begin(), runs.end(), "import /nowhere/disc.iso"), runs.end());
}

// Ctrl+O opens Qt's own file dialog; a folder and a file picked together
// both reach the import, the folder as itself rather than entered.
TEST_F(WindowTest, TheFileDialogTakesFilesAndFoldersTogether) {
    // One folder, one file the filter lets through and one it does not, so that the count of two
    // further down tells whether the filter works.
    fs::path discs = temp.path() / "discs";
    fs::create_directories(discs / "Disc 1" / "DATA");
    put(discs / "disc2.iso", "iso");
    put(discs / "readme.txt", "text");
    script("sweep", "write ready\\t0\\n\n");
    // The picker needs the window as its parent, but the model has to exist before the window can.
    // The lambda refers to this variable, which is filled once the window has been made.
    QPointer<MainWindow> parent;
    LauncherSeams seams;
    seams.choose_files = [&parent] { return pick_game_files(parent); };
    // Built here rather than by start_model, because the fixture's own picker would answer without
    // showing a dialog.
    model = std::make_unique<AppModel>(paths, seams);
    ASSERT_TRUE(settle());
    window = std::make_unique<MainWindow>(*model, settings);
    parent = window.get();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));

    // An ASSERT in the lambda leaves the lambda alone and not the test. This flag, set just before
    // the final click, tells the test that the driver got that far.
    bool driven = false;
    // Armed before the key is pressed: the dialog runs its own event loop, so the key press does
    // not return until the dialog has closed.
    when_modal<GameFilesDialog>([&](GameFilesDialog* dialog) {
        dialog->setDirectory(QString::fromStdString(discs.string()));
        // The name Qt's own dialog gives its list; a platform's native dialog would have no such
        // child.
        QAbstractItemView* list = dialog->findChild<QAbstractItemView*>("listView");
        ASSERT_TRUE(list);
        // The folder and the disc image: readme.txt is no game file.
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; },
                                    ms_left()));
        // Adds the row to what is already selected rather than replacing it, so that the folder
        // and the file stay chosen together.
        auto select = [&](const QString& name) {
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                QModelIndex i = list->model()->index(row, 0, list->rootIndex());
                if (i.data().toString() == name)
                    list->selectionModel()->select(
                        i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        };
        select("Disc 1");
        select("disc2.iso");
        screenshot(dialog, "file_dialog");
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_TRUE(buttons);
        QPushButton* add = buttons->button(QDialogButtonBox::Open);
        ASSERT_TRUE(add);
        EXPECT_EQ(add->text(), "Add");
        driven = true;
        // With a folder selected, an ordinary file dialog would open the folder at this click;
        // here it has to be accepted as a choice.
        QTest::mouseClick(add, Qt::LeftButton);
    });
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_O));
    ASSERT_TRUE(driven);
    // The sweep is the first run and the import the second, which is why the entry at index 1 is
    // compared.
    ASSERT_TRUE(wait_until([&] { return tool_runs().size() >= 2; }));
    EXPECT_EQ(tool_runs()[1],
              "import " + (discs / "Disc 1").string() + " " + (discs / "disc2.iso").string());
}

// The dialog opens at a size that shows its columns whole, each column as
// wide as what it shows, and comes back at the size the user left it at.
TEST_F(WindowTest, TheFileDialogShowsItsColumnsAndKeepsItsSize) {
    // A settings file inside the test's folder, so that the sizes stored here do not touch the
    // user's own.
    QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                   QSettings::IniFormat);
    fs::path discs = temp.path() / "discs";
    // Both files are given some size, so that the size column has more than a single digit to
    // show.
    put(discs / "Zelquor Disc 1 (Windows 95).iso", std::string(13400, 'i'));
    put(discs / "ZQ95.EXE", "MZ" + std::string(13000, '\0'));
    open_window();
    struct Case {
        const char* name;
        QSize opens_at;
        QSize left_at;  // as the user resizes it
    };
    // A chain: the dialog has to open at the size the case before left it at. It starts from the
    // default, goes to 980 by 640, then to 700 by 460, and comes back at that.
    const Case cases[] = {
        {"the first time", kGameFilesDialogSize, QSize(980, 640)},
        {"after a resize", QSize(980, 640), QSize(700, 460)},
        {"after a smaller one", QSize(700, 460), QSize(700, 460)},
    };
    for (const Case& c : cases) {
        bool driven = false;
        when_modal<GameFilesDialog>([&](GameFilesDialog* dialog) {
            // Set first, so a failed check inside the dialog is not also reported as a dialog that
            // did not open.
            driven = true;
            EXPECT_EQ(dialog->size(), c.opens_at) << c.name;
            dialog->setDirectory(QString::fromStdString(discs.string()));
            auto* tree = dialog->findChild<QTreeView*>("treeView");
            ASSERT_TRUE(tree && tree->isVisible());
            QHeaderView* header = tree->header();
            // What each cell's text needs, as its delegate measures it.
            auto whole = [&] {
                QModelIndex root = tree->rootIndex();
                // The file model fills in the background, so the columns cannot be judged until
                // both files are listed.
                if (tree->model()->rowCount(root) != 2) return false;
                QStyleOptionViewItem option;
                option.initFrom(tree->viewport());
                for (int row = 0; row < 2; ++row)
                    for (int column = 1; column < header->count(); ++column) {
                        QModelIndex i = tree->model()->index(row, column, root);
                        // Asks the delegate that draws the cell how wide it wants to be, so the
                        // measure follows the font and style in use. The name column, number 0, is
                        // left out.
                        int needs = tree->itemDelegateForIndex(i)->sizeHint(option, i).width();
                        if (header->sectionSize(column) < needs) return false;
                    }
                return true;
            };
            EXPECT_TRUE(QTest::qWaitFor(whole, ms_left())) << c.name;
            if (std::string(c.name) == "the first time") {
                // All four columns within the view, none cut.
                EXPECT_LE(header->length(), tree->viewport()->width()) << c.name;
                screenshot(dialog, "file_dialog_columns");
            }
            // Resized and then cancelled: the size has to be kept even when the user adds nothing.
            dialog->resize(c.left_at);
            dialog->reject();
        });
        // Blocks until the driver rejects the dialog. A cancelled choice gives an empty list.
        EXPECT_TRUE(pick_game_files(window.get(), &conf).isEmpty()) << c.name;
        EXPECT_TRUE(driven) << c.name;
        // Read from the settings and not from the dialog, which is gone by now; it is also what
        // the next case opens at.
        EXPECT_EQ(conf.value("addFilesDialogSize").toSize(), c.left_at) << c.name;
    }
}

// The empty face names the sample game's folder when there is one.
TEST_F(WindowTest, TheEmptyFaceNamesTheSampleGame) {
    // Created before the model starts, so the sample game is there from the first look at the
    // helpers.
    fs::create_directories(helpers / "demo");
    open_window();
    const QString help =
        "Point Quenfor: ZQ at your own copy of Zelquor: the Windows 95 discs or their disc images "
        "(Brimholt and The Selvane too, if you have them), The Kaldermoor, or the Steam folder.";
    const QString sample = "To try it first, add the sample game's folder:\n" +
                           QString::fromStdString((helpers / "demo").string());
    // The sample game comes as a third row after the usual help, which stays word for word as it
    // is without one.
    EXPECT_EQ(
        status_lines(*model),
        (std::vector<StatusLine>{{"exclamationmark.circle", "Not set up yet", Style::label_orange},
                                 {{}, help, Style::secondary},
                                 {{}, sample, Style::secondary}}));
    EXPECT_EQ(card_texts(view()), (QStringList{"Not set up yet", help, sample}));
    screenshot(window.get(), "face_not_set_up_sample_game");
}

// A game that cannot start: the host exits 1 at once with its reason, and
// the banner shows that line and where the log is.
TEST_F(WindowTest, TheBannerForAGameThatCannotStart) {
    script("prepare", "write arg\\t--run\\n\n");
    // The host writes one line and ends with status 1 at once, without the wait that other tests
    // use to see it running.
    put(fake / "host.end", "say [pe] not MZ\\n\nexit 1\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    QTest::mouseClick(view().playButton(), Qt::LeftButton);
    // Waits for the message as well as for the end: before the host has started no game is running
    // either.
    ASSERT_TRUE(wait_until([&] { return model->message().has_value() && !model->gameRunning(); }));
    EXPECT_TRUE(view().banner()->isVisible());
    EXPECT_EQ(view().playButton()->text(), "Play");
    // An exit status is told, not a signal. The host's own line stands between it and the log's
    // place, as the reason the user needs.
    EXPECT_EQ(view().bannerText()->text().toStdString(),
              "The game ended with an error (exit status 1).\n[pe] not MZ\nIts log (Maintenance, "
              "Show Logs in File Manager):\n" +
                  paths.game_log().toStdString());
    screenshot(window.get(), "banner_game_cannot_start");
}

// Show Logs with no file manager to show the folder: the banner says so
// and where the folder is, for the user to select.
TEST_F(WindowTest, ShowLogsWithoutAFileManager) {
    script("sweep", "write ready\\t0\\n\n");
    model = std::make_unique<AppModel>(paths);
    ASSERT_TRUE(settle());
    window = std::make_unique<MainWindow>(*model, settings);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The entry is looked up by its text. Were it renamed, nothing would be triggered and the
    // banner check below would fail.
    for (QAction* a : view().maintenanceMenu()->actions())
        if (a->text() == "Show Logs in File Manager") a->trigger();
    ASSERT_TRUE(view().banner()->isVisible());
    EXPECT_EQ(view().bannerText()->text(),
              "No file manager was found to show the folder. It is:\n" + paths.logs);
    // The folder has to be opened by hand, so its path must be selectable in the banner.
    EXPECT_TRUE(view().bannerText()->textInteractionFlags() & Qt::TextSelectableByMouse);
    screenshot(window.get(), "banner_no_file_manager");
}

// The file dialog starts in the home folder and offers the game's kinds of
// file; folders always show, names match in either case.
TEST_F(WindowTest, TheFileDialogsFilters) {
    fs::path discs = temp.path() / "discs";
    fs::create_directories(discs / "Disc 1");
    // The names mix upper and lower case and include two that no game filter takes, readme.txt and
    // notes.doc.
    for (const char* name : {"disc2.iso", "DISC3.ISO", "backup.img", "game.zip", "old.7z",
                             "set.tar.gz", "ZQ95.EXE", "readme.txt", "notes.doc"})
        put(discs / name, "x");
    // Made directly, without a parent window or a model, since the filters depend on neither.
    GameFilesDialog dialog;
    EXPECT_EQ(dialog.directory().absolutePath(), QDir::homePath());
    const QStringList filters = dialog.nameFilters();
    // Both checks stop the test: the cases below pick filters by their place in this list.
    ASSERT_EQ(filters, game_file_filters());
    ASSERT_EQ(filters.size(), 5);
    EXPECT_TRUE(filters[0].startsWith("Game files ("));
    EXPECT_TRUE(filters[1].startsWith("Disc images ("));
    EXPECT_TRUE(filters[2].startsWith("Archives ("));
    EXPECT_TRUE(filters[3].startsWith("Programs ("));
    EXPECT_EQ(filters[4], "All Files (*)");
    EXPECT_EQ(dialog.selectedNameFilter(), filters[0]);
    dialog.setDirectory(QString::fromStdString(discs.string()));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QAbstractItemView* list = dialog.findChild<QAbstractItemView*>("listView");
    ASSERT_TRUE(list);
    // Collected as a set, since what counts is which names are shown and not their order.
    auto names = [&] {
        std::set<QString> out;
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
            out.insert(list->model()->index(row, 0, list->rootIndex()).data().toString());
        return out;
    };
    // The folder "Disc 1" stands in all five, as filters apply to files alone. DISC3.ISO appears
    // with the disc images although its ending is in capitals.
    struct Case {
        int filter;
        std::set<QString> shown;
    } cases[] = {
        {0,
         {"Disc 1", "disc2.iso", "DISC3.ISO", "backup.img", "game.zip", "old.7z", "set.tar.gz",
          "ZQ95.EXE"}},
        {1, {"Disc 1", "disc2.iso", "DISC3.ISO", "backup.img"}},
        {2, {"Disc 1", "game.zip", "old.7z", "set.tar.gz"}},
        {3, {"Disc 1", "ZQ95.EXE"}},
        {4,
         {"Disc 1", "disc2.iso", "DISC3.ISO", "backup.img", "game.zip", "old.7z", "set.tar.gz",
          "ZQ95.EXE", "readme.txt", "notes.doc"}},
    };
    for (const Case& c : cases) {
        dialog.selectNameFilter(filters[c.filter]);
        // The list is filtered a little after the choice, so the names are asked for until they
        // match.
        EXPECT_TRUE(QTest::qWaitFor([&] { return names() == c.shown; }))
            << filters[c.filter].toStdString() << ": " << names().size() << " shown";
    }
    // Back to the first filter, so that the picture shows the dialog as the user first meets it.
    dialog.selectNameFilter(filters[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return names() == cases[0].shown; }));
    QComboBox* types = dialog.findChild<QComboBox*>("fileTypeCombo");
    ASSERT_TRUE(types);
    QStringList items;
    for (int i = 0; i < types->count(); ++i) items << types->itemText(i);
    EXPECT_EQ(items, filters);
    screenshot(&dialog, "file_dialog_filters");
    // The open list is a window of its own, so it has to be waited for and pictured separately.
    types->showPopup();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(types->view()->window()));
    screenshot(types->view()->window(), "file_dialog_filters_open");
    types->hidePopup();
}

// The window comes back at the size and place it was left at, never below
// its minimum; the game's window settings are another thing.
TEST_F(WindowTest, TheWindowKeepsItsSizeAndPlace) {
    QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                   QSettings::IniFormat);
    // The window reads its saved place from here when it is made, so this has to be set before
    // open_window.
    settings.user = &conf;
    open_window();
    EXPECT_EQ(window->size(), QSize(620, 680));  // the first start
    window->resize(700, 700);
    window->move(40, 30);
    // Lets the move and the new size take effect before they are read back.
    QCoreApplication::processEvents();
    QRect left = window->geometry();
    // Closing is what saves the place; the line after it shows that something was written.
    window->close();
    EXPECT_TRUE(conf.contains("windowGeometry"));
    // Puts back the game's window settings, which must leave the launcher's own alone.
    model->resetWindowSettings();
    EXPECT_TRUE(conf.contains("windowGeometry")) << "the game's settings only";

    struct Case {
        const char* name;
        QByteArray saved;
        QSize size;
    };
    // A widget of 300 by 300 supplies a well-formed saved place that is below the window's
    // minimum.
    QWidget small;
    small.resize(300, 300);
    // A good place is restored, one that is too small is raised to the minimum, and nine bytes
    // that are no saved place give the size of a first start.
    const Case cases[] = {
        {"as left", conf.value("windowGeometry").toByteArray(), left.size()},
        {"smaller than the minimum", small.saveGeometry(), MainWindow::kMinimumSize},
        {"not a geometry", QByteArray("\x01\x02garbage", 9), QSize(620, 680)},
    };
    for (const Case& c : cases) {
        conf.setValue("windowGeometry", c.saved);
        // The new window is made before the old one is let go, and it reads the place written just
        // above.
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->size(), c.size) << c.name;
        // The place is compared for this case alone, since the other two have no position worth
        // keeping.
        if (std::string(c.name) == "as left") {
            EXPECT_EQ(window->geometry(), left) << c.name;
        }
        EXPECT_GE(window->width(), MainWindow::kMinimumSize.width()) << c.name;
        EXPECT_GE(window->height(), MainWindow::kMinimumSize.height()) << c.name;
    }
    screenshot(window.get(), "window_default_size");
}

// Where a widget is drawn in its window: its rectangle, cut by every
// ancestor's (a scrolled column shows only what its viewport does).
QRect drawn_area(QWidget* w, QWidget* window) {
    // The rectangle in the window's coordinates, before anything is cut away.
    QRect area(w->mapTo(window, QPoint(0, 0)), w->size());
    // Cuts by one parent after another up to the window. A widget scrolled quite out of view is
    // left with an empty rectangle, which the callers take as not drawn.
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
        area &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    return area & window->rect();
}

// Names a widget well enough to find it from a failure: its class, its object name if it has one,
// up to 40 characters of a label's text or a button's label, and its place and size.
std::string describe(QWidget* w, const QRect& area) {
    std::string text = w->metaObject()->className();
    if (!w->objectName().isEmpty()) text += " " + w->objectName().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w))
        text += " \"" + label->text().left(40).toStdString() + "\"";
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        text += " \"" + button->text().toStdString() + "\"";
    return text + " at " + std::to_string(area.x()) + "," + std::to_string(area.y()) + " " +
           std::to_string(area.width()) + "x" + std::to_string(area.height());
}

// The faults of a window's layout: two visible widgets, neither inside the
// other, drawn over each other; a wrapped text given less height than it needs.
std::vector<std::string> layout_faults(QWidget* window) {
    std::vector<std::pair<QWidget*, QRect>> shown;
    std::vector<std::string> faults;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // Dialogs and menus are windows of their own that may lie over this one by design, so they
        // do not count.
        if (!w->isVisible() || w->isWindow()) continue;
        QRect area = drawn_area(w, window);
        if (area.isEmpty()) continue;
        shown.emplace_back(w, area);
        auto* label = qobject_cast<QLabel*>(w);
        // A wrapped label needs more height the narrower it is, so its height is checked against
        // its present width.
        if (label && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
            faults.push_back(describe(w, area) + " needs " +
                             std::to_string(label->heightForWidth(label->width())) + " high");
    }
    // Compares each pair once, as j starts after i.
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            auto [a, area_a] = shown[i];
            auto [b, area_b] = shown[j];
            // A parent always covers its children, so such pairs are left out. Neighbours that
            // merely touch do not intersect: columns 0 to 9 and 10 to 19 share no pixel.
            if (a->isAncestorOf(b) || b->isAncestorOf(a) || !area_a.intersects(area_b)) continue;
            faults.push_back(describe(a, area_a) + " and " + describe(b, area_b));
        }
    return faults;
}

// With the longest texts the launcher shows, at the smallest, the first and a
// large size, no widget is drawn over another: the column scrolls instead.
TEST_F(WindowTest, NothingOverlapsAtAnySizeWithTheLongestTexts) {
    // Helpers and logs deep in folders with long names, as an install in a
    // home folder may have them.
    fs::path deep = temp.path() / "Zelquor for the whole family, copied from the old computer" /
                    "a_folder_name_without_a_single_space_in_it_from_an_old_backup_disk";
    // The demo folder adds the sample game's row and its long path to the empty face, which makes
    // that face longer still.
    fs::create_directories(deep / "helpers" / "demo");
    fs::create_symlink(FAKE_TOOL_PROGRAM, deep / "helpers" / "zqtool");
    fs::create_symlink(FAKE_HOST_PROGRAM, deep / "helpers" / "quenfor-zq-game");
    // Replaced before open_window, so that each path the window shows comes from the deep folder.
    paths = LauncherPaths::with_helpers(QString::fromStdString((deep / "support").string()),
                                        QString::fromStdString((deep / "logs").string()),
                                        QString::fromStdString((deep / "helpers").string()));
    // The file is not created; its long name is used in messages alone.
    const QString disc =
        QString::fromStdString((deep / "Zelquor Disc 1 (Windows 95).iso").string());
    const QString demo = paths.helpers + "/demo";
    QString words;
    while (words.size() < 400) words += "wrote to a guest page that is not mapped ";
    struct State {
        const char* name;
        ToolLines lines;
    };
    // The first two states carry the tool's lines. The third has none, since it comes about by
    // taking the tool away and is dealt with by its name.
    const State states[] = {
        {"not_set_up_import_error",
         {{"any", "0"},
          {"ready", "0"},
          {"error", "The game files could not be read from \"" + disc +
                        "\": Input/output error. Nothing was changed."}}},
        {"still_needed_crash",
         {{"any", "1"},
          {"version", "1.08"},
          {"brimholt", "1"},
          {"selvane", "1"},
          {"missing", "a whole copy of ZQ95.DAT (the one in " + paths.support +
                          "/game is damaged: it is cut short), your Zelquor discs, their disc "
                          "images or an installed copy's folder (or, to try it first, the sample "
                          "game in " +
                          demo + ")"},
          {"note",
           "This is the sample game: add your own copy of Zelquor to play the game itself."},
          {"note", "The movies are left out: " + disc + " holds none."},
          {"ready", "0"},
          {"error", "The game stopped unexpectedly.\n[host] " + words.left(293) + "\u2026" +
                        "\nIts log (Maintenance, Show Logs in File Manager):\n" +
                        paths.game_log()}}},
        {"tool_missing", {}},
    };
    // From the smallest the window allows to one with room to spare; the faults most likely show
    // at the first.
    const QSize sizes[] = {MainWindow::kMinimumSize, MainWindow::kIdealSize, {1200, 1000}};
    open_window();
    for (const State& s : states) {
        if (std::string(s.name) == "tool_missing") {
            // Nothing is known of the game files: the card does not say
            // they are not set up.
            model->take({{"any", "0"}, {"ready", "0"}});
            // The link goes, not the program behind it, so the next run has nothing to start.
            fs::remove(deep / "helpers" / "zqtool");
            model->refresh("status");
            ASSERT_TRUE(settle());
            // Makes sure the missing tool was noticed before the card is read. The model had just
            // been told that no files were there, which would otherwise give "Not set up yet".
            ASSERT_TRUE(model->toolProblem());
            EXPECT_EQ(card_texts(view()),
                      (QStringList{"Game files not checked",
                                   "Without its import tool the launcher cannot tell which game "
                                   "files are installed, nor add any."}));
            EXPECT_EQ(view().bannerText()->text(), missing_tool_text(paths.tool));
        } else {
            model->take(s.lines);
        }
        for (QSize size : sizes) {
            window->resize(size);
            std::string shot = std::string("layout_") + s.name + "_" +
                               std::to_string(size.width()) + "x" + std::to_string(size.height());
            screenshot(window.get(), shot);
            // Long texts must not force the window to grow: it has to keep the size it was given
            // and scroll.
            EXPECT_EQ(window->size(), size) << shot;
            std::vector<std::string> faults = layout_faults(window.get());
            EXPECT_TRUE(faults.empty()) << shot << ":\n" << ::testing::PrintToString(faults);
            // Play and Maintenance show whole without scrolling; the rest
            // can be scrolled to.
            for (QWidget* button : {static_cast<QWidget*>(view().playButton()),
                                    static_cast<QWidget*>(view().maintenanceButton())}) {
                // The buttons must lie outside the scrolled column, so that no scroll position can
                // hide them.
                EXPECT_FALSE(window->scrollArea()->widget()->isAncestorOf(button)) << shot;
                // The drawn part equals the whole button when nothing cuts it off.
                EXPECT_EQ(drawn_area(button, window.get()).size(), button->size()) << shot;
            }
            QScrollArea* scroll = window->scrollArea();
            // The files section may start below the visible part, so it is enough that scrolling
            // brings some of it into view.
            scroll->ensureWidgetVisible(view().filesSection());
            QRect files = drawn_area(view().filesSection(), window.get());
            EXPECT_FALSE(files.isEmpty()) << shot;
            // Back to the top, so that the next size is pictured from the start of the column.
            scroll->verticalScrollBar()->setValue(0);
        }
    }
}

// The relative luminance of a colour and the contrast of two, as the
// accessibility guidelines reckon them.
double luminance(QColor c) {
    // Turns a stored sRGB value between 0 and 1 into linear light: a straight line near black, a
    // power curve above it.
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0. Green counts most, as the eye is most
    // sensitive to it.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05). The lighter
// colour goes on top, so the order of the arguments makes no difference.
double contrast(QColor a, QColor b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of what is drawn in area of a picture: its commonest colour is
// what lies behind, the pixel that stands out most from it the ink.
double measured_contrast(const QImage& picture, const QRect& area) {
    // Counts the colours with their opacity set to full, so that two pixels that differ in it
    // alone count as one.
    std::map<QRgb, int> count;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++count[picture.pixel(x, y) | 0xFF000000];
    // An area without pixels gives 0, which is below every limit used here and so fails rather
    // than passes unseen.
    if (count.empty()) return 0;
    QRgb ground = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first;
    // Takes the strongest contrast and not an average, since the smoothed edges of letters blend
    // into the ground and would pull the result down.
    double best = 1;
    for (auto& [colour, n] : count) best = std::max(best, contrast(QColor(colour), QColor(ground)));
    return best;
}

// Light text on dark grounds: #EEEEEE on the window's #2B2B2E has a contrast of about 12 to 1,
// which leaves room for texts that are dimmed on purpose.
QPalette dark_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2E));
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x20));
    dark.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3E));
    dark.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Highlight, QColor(0x2F, 0x7D, 0xE0));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x6C, 0xB4, 0xFF));
    return dark;
}

// Every text of every face, the banner of either kind, the buttons' labels
// and the update badge reads at 4.5:1 against what lies behind it in the
// window's picture, the large title and the focus mark on Play at 3:1; in
// the light palette and in a dark one.
TEST_F(WindowTest, EveryTextReadsInTheLightAndTheDarkPalette) {
    // The palette belongs to the whole application, so it is kept here and set again at the end
    // for the tests that follow.
    const QPalette light = QApplication::palette();
    struct Face {
        const char* name;
        ToolLines lines;
    };
    // Between them the faces show both kinds of banner, the summary in the first and the error in
    // the second, and the last one has Play enabled.
    const Face faces[] = {
        {"not_set_up", {{"any", "0"}, {"ready", "0"}, {"summary", "Imported from the disc."}}},
        {"almost_ready",
         {{"any", "1"},
          {"version", "1.08"},
          {"missing", "the second disc"},
          {"note", "The movies are left out."},
          {"ready", "0"},
          {"error", "The disc could not be read."}}},
        {"ready", {{"any", "1"}, {"version", "demo"}, {"ready", "1"}}},
    };
    struct Look {
        const char* name;
        QPalette palette;
    };
    const Look looks[] = {{"light", light}, {"dark", dark_palette()}};
    open_window();
    // Made by hand, so that the badge can be drawn without a check for updates.
    AppRelease release{"2.0.0", QUrl("https://dl.example.org/a"), {2, 0, 0}};
    for (const Look& look : looks) {
        // Set while the window is open, so this also covers the change from one palette to the
        // other.
        QApplication::setPalette(look.palette);
        for (const Face& face : faces) {
            model->take(face.lines);
            std::string shot = std::string("contrast_") + look.name + "_" + face.name;
            screenshot(window.get(), shot);
            // One picture serves all the measurements of this face, and the widgets' places are
            // looked up in it.
            QImage picture = window->grab().toImage();
            int texts = 0;
            // Measures one text against its limit and counts it; the count is checked after the
            // loops.
            auto check = [&](QWidget* w, const QRect& area, double least, const QString& what) {
                double measured = measured_contrast(picture, area);
                EXPECT_GE(measured, least)
                    << shot << ": " << what.toStdString() << " at " << area.x() << "," << area.y();
                ++texts;
                (void)w;
            };
            for (QLabel* label : window->findChildren<QLabel*>()) {
                if (!label->isVisible() || label->text().isEmpty()) continue;
                QRect area = drawn_area(label, window.get());
                if (area.isEmpty()) continue;
                // Text of 24 pixels or more, or of 18 and bold, counts as large and has to reach 3
                // to 1; the rest needs 4.5 to 1.
                bool large = label->font().pixelSize() >= 24 ||
                             (label->font().pixelSize() >= 18 && label->font().bold());
                check(label, area, large ? 3.0 : 4.5, label->text().left(30));
            }
            for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
                // Disabled buttons are greyed on purpose, so they are not held to the limit.
                if (!button->isVisible() || !button->isEnabled() || button->text().isEmpty())
                    continue;
                // Four pixels less on each side keep the button's border and rounded corners out,
                // which could otherwise be taken for ink.
                QRect area = drawn_area(button, window.get()).adjusted(4, 4, -4, -4);
                if (area.isEmpty()) continue;
                check(button, area, 4.5, button->text());
            }
            // Guards against a pass that measured next to nothing, for instance because the labels
            // were not visible.
            EXPECT_GE(texts, 8) << shot;
            // The rest needs an enabled Play, as a disabled button cannot take the focus.
            if (std::string(face.name) != "ready") continue;

            // The focus mark: the ring's middle on the left edge, against the
            // card beside it and the fill within.
            QPushButton* play = view().playButton();
            // Given as if by the Tab key, which is how a user comes to see the focus mark.
            play->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            ASSERT_TRUE(play->hasFocus());
            screenshot(play, shot + "_play_focus");
            QImage focused = window->grab().toImage();
            // Half way up the left edge, away from the rounded corners. The samples lie on a level
            // line from there: one pixel inside is the ring, three outside the card, eight inside
            // the fill.
            QPoint left = play->mapTo(window.get(), QPoint(0, play->height() / 2));
            QColor ring = focused.pixelColor(left + QPoint(1, 0));
            QColor card = focused.pixelColor(left - QPoint(3, 0));
            QColor fill = focused.pixelColor(left + QPoint(8, 0));
            EXPECT_GE(contrast(ring, card), 3.0) << shot << " ring on the card";
            EXPECT_GE(contrast(ring, fill), 3.0) << shot << " ring on the fill";
            // Takes the mark away again, so that the pictures of the next palette start without
            // it.
            play->clearFocus();

            // The badge, as the update line shows it.
            UpdateAvailableBadge badge(release, true);
            badge.setFont(text_style(TextStyle::callout));
            badge.resize(badge.sizeHint());
            QImage drawn = badge.grab().toImage();
            screenshot(&badge, std::string("contrast_") + look.name + "_badge");
            // Leaves out half the height at both ends, where the badge is round and what lies
            // behind it would be measured too, and three pixels at the top and bottom.
            QRect inside = QRect(QPoint(0, 0), drawn.size() / drawn.devicePixelRatio())
                               .adjusted(drawn.height() / 2, 3, -drawn.height() / 2, -3);
            EXPECT_GE(measured_contrast(drawn, inside), 4.5) << look.name << " badge";
        }
    }
    QApplication::setPalette(light);
}

// A window saved with its title bar off the screens comes back centred on
// the primary screen; one whose title bar can be grabbed keeps its place.
TEST_F(WindowTest, AWindowSavedOffTheScreenComesBackOnIt) {
    QSettings conf(QString::fromStdString((temp.path() / "launcher.conf").string()),
                   QSettings::IniFormat);
    settings.user = &conf;
    open_window();
    // The area without panels, as the window has to fit into what can be used.
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // moved_in: as far as it hung over an edge; on_screen: Qt brought it back itself.
    enum class Then { kept, moved_in, centred, on_screen };
    struct Case {
        const char* name;
        QPoint saved;  // where the window was left
        Then then;
    };
    // The window is 620 by 680. At 400 from the right edge it hangs over by some 220 pixels and is
    // moved in. At 60 from the right corner, or 560 past the left edge, just 60 pixels of its
    // width remain, and it is centred.
    const Case cases[] = {
        {"on the screen", screen.topLeft() + QPoint(20, 10), Then::kept},
        {"hanging over the right edge", QPoint(screen.right() - 400, screen.top() + 40),
         Then::moved_in},
        {"mostly past the bottom right corner", screen.bottomRight() - QPoint(60, 50),
         Then::centred},
        {"mostly past the bottom left corner", QPoint(screen.left() - 560, screen.bottom() - 50),
         Then::centred},
        {"above the screen", QPoint(screen.left() + 40, screen.top() - 400), Then::on_screen},
        {"far to the left", QPoint(screen.left() - 2000, screen.top() + 40), Then::on_screen},
    };
    for (const Case& c : cases) {
        // A plain widget of the window's size stands in for the last session: it is moved to the
        // place and its saved geometry written where the window will read it.
        QWidget left;
        left.resize(620, 680);
        left.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&left, ms_left()));
        left.move(c.saved);
        // The move has to arrive before the geometry is saved, or the old place would be stored.
        QCoreApplication::processEvents();
        conf.setValue("windowGeometry", left.saveGeometry());
        window = std::make_unique<MainWindow>(*model, settings);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), ms_left()));
        // The frame and not the content is compared, since it includes the title bar the user has
        // to grab.
        QRect frame = window->frameGeometry();
        // Within the frame's own margins, which the platform adds once shown.
        auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 12; };
        if (c.then == Then::kept) {
            EXPECT_TRUE(near(frame.topLeft(), c.saved))
                << c.name << ": " << frame.x() << "," << frame.y();
        } else if (c.then == Then::moved_in) {
            // Up to the edge, with room for a frame drawn later.
            EXPECT_GE(frame.right(), screen.right() - 40) << c.name << ": " << frame.x();
            // Moving in from the right must leave the height on the screen as it was.
            EXPECT_NEAR(frame.top(), c.saved.y(), 12) << c.name;
        } else if (c.then == Then::centred) {
            EXPECT_TRUE(near(frame.center(), screen.center()))
                << c.name << ": " << frame.x() << "," << frame.y();
        }
        // The place may be corrected, but the size has to come back as it was saved.
        EXPECT_EQ(window->size(), QSize(620, 680)) << c.name;
        // Holds for each case however it was brought back. For the last two it is the main check,
        // as their exact place is left to Qt.
        EXPECT_TRUE(screen.contains(frame)) << c.name << ": " << frame.x() << "," << frame.y()
                                            << " " << frame.width() << "x" << frame.height();
        // Its title bar's row lies on the screen, whichever way.
        EXPECT_TRUE(screen.contains(QPoint(frame.center().x(), frame.top()))) << c.name;
        if (std::string(c.name) == "mostly past the bottom right corner")
            screenshot(window.get(), "window_restored_centred");
    }
}

// The real launcher under X with a window manager: left mostly off the
// screen and quit, it opens centred the next time, its title bar on the
// screen.
TEST_F(WindowTest, TheRealLauncherLeftOffTheScreenOpensOnIt) {
    // An X server of its own with a known size, so that the places below can be reckoned in
    // numbers.
    XDisplay display(1280, 800);
    ASSERT_TRUE(display.ok());
    // Without a window manager nothing would add a frame or place the window, which is what this
    // test is about.
    ASSERT_TRUE(display.start_window_manager());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With this and the Wayland display gone, Qt picks the X display named below.
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", QString::fromStdString(display.name()));
    for (const char* folder : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "HOME"})
        env.insert(folder, QString::fromStdString((temp.path() / folder).string()));
    // Waits until a visible window with exactly this title is found. xdotool prints one id to a
    // line, and the first is taken; the result is empty when none came in time.
    auto window_id = [] {
        std::string id;
        wait_until([&] {
            id.clear();
            run_program_output({"xdotool", "search", "--onlyvisible", "--name", "^Quenfor: ZQ$"},
                               &id);
            return !id.empty();
        });
        return id.substr(0, id.find('\n'));
    };
    // Where the window manager has the window's top left corner.
    auto place = [](const std::string& id) {
        // When no position can be read, the answer is far outside the screen, so that none of the
        // comparisons below can take it for a real place.
        std::string out;
        run_program_output({"xdotool", "getwindowgeometry", id}, &out);
        QRegularExpressionMatch m =
            QRegularExpression("Position: (-?\\d+),(-?\\d+)").match(QString::fromStdString(out));
        return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt())
                            : QPoint(-99999, -99999);
    };
    struct Run {
        const char* name;
        std::function<void(const std::string& id)> then;
    };
    // Both runs use the same folders, so the second starts from what the first one saved.
    const Run runs[] = {
        {"left mostly past the bottom right corner",
         [&](const std::string& id) {
             // On a screen of 1280 by 800 this leaves 60 by 40 pixels of the window in view.
             run_program({"xdotool", "windowmove", id, "1220", "760"});
             EXPECT_TRUE(wait_until([&] { return place(id).x() > 1100; }))
                 << place(id).x() << "," << place(id).y();
         }},
        {"opened again",
         [&](const std::string& id) {
             // The window manager places the mapped window a while later.
             QPoint at;
             // A window of 620 by 680 is centred at (1280 - 620) / 2 = 330 and (800 - 680) / 2 =
             // 60; 40 pixels either way allow for the frame.
             EXPECT_TRUE(wait_until([&] {
                 at = place(id);
                 return std::abs(at.x() - (1280 - 620) / 2) <= 40 &&
                        std::abs(at.y() - (800 - 680) / 2) <= 40;
             }));
             display_shot(display, "launcher_restored_on_screen");
             // Centred within the frame the window manager adds.
             EXPECT_NEAR(at.x(), (1280 - 620) / 2, 40) << at.x() << "," << at.y();
             EXPECT_NEAR(at.y(), (800 - 680) / 2, 40) << at.x() << "," << at.y();
         }},
    };
    for (const Run& r : runs) {
        // A new process for each run, so that nothing but the settings file carries the place
        // over.
        QProcess launcher;
        launcher.setProcessEnvironment(env);
        launcher.start(LAUNCHER_PROGRAM, {});
        ASSERT_TRUE(launcher.waitForStarted(ms_left())) << r.name;
        std::string id = window_id();
        ASSERT_FALSE(id.empty()) << r.name << "\n" << launcher.readAllStandardError().toStdString();
        r.then(id);
        // Quits by the launcher's own key, so that it ends in the normal way and saves its place.
        run_program({"xdotool", "windowactivate", "--sync", id, "key", "ctrl+q"});
        EXPECT_TRUE(launcher.waitForFinished(ms_left())) << r.name;
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished();
        }
    }
    // Checks the file where the real launcher puts it below the configuration folder, and so that
    // the second run had something to read.
    EXPECT_NE(slurp(temp.path() / "XDG_CONFIG_HOME" / "Quenfor ZQ" / "launcher.conf")
                  .find("windowGeometry"),
              std::string::npos);
}

// The Maintenance button's arrow stands beside its label: between the
// label's last ink and the arrow's first lies a clear gap.
TEST_F(WindowTest, TheMaintenanceArrowKeepsClearOfItsLabel) {
    open_window();
    MenuButton* button = view().maintenanceButton();
    QImage picture = button->grab().toImage();
    screenshot(button, "maintenance_button");
    // Near the top edge and half way across, above the label, so this is the button's own fill.
    QColor ground = picture.pixelColor(picture.width() / 2, 3);
    // Tells whether a column holds a pixel whose lightness, from 0 to 255, differs from the fill
    // by more than 60. The four rows at the top and bottom are left out because of the border.
    auto inked = [&](int x) {
        for (int y = 4; y < picture.height() - 4; ++y) {
            QColor c = picture.pixelColor(x, y);
            if (std::abs(c.lightness() - ground.lightness()) > 60) return true;
        }
        return false;
    };
    // The button's own idea of where the arrow goes; it divides the picture into the label's part
    // and the arrow's.
    QRect arrow = button->arrowRect();
    ASSERT_TRUE(button->rect().contains(arrow));
    int label_end = -1, arrow_start = -1;
    // Keeps the last inked column before the arrow's part, which is where the label ends.
    for (int x = 4; x < arrow.left(); ++x)
        if (inked(x)) label_end = x;
    // Stops at the first inked column, since the arrow may start some way inside its rectangle.
    for (int x = arrow.left(); x <= arrow.right() && arrow_start < 0; ++x)
        if (inked(x)) arrow_start = x;
    ASSERT_GE(label_end, 0) << "the label is drawn";
    ASSERT_GE(arrow_start, 0) << "the arrow is drawn";
    // A difference of 5 means four clear columns: with the label ending at 80 and the arrow
    // starting at 85, columns 81 to 84 are empty.
    EXPECT_GE(arrow_start - label_end, 5) << label_end << " " << arrow_start;
    // The text must also fit into the room kept for it, or it would be cut off and the gap would
    // mean little.
    EXPECT_TRUE(button->labelRect().contains(
        button->fontMetrics().boundingRect(button->labelRect(), Qt::AlignCenter, "Maintenance")));
}

TEST_F(WindowTest, MaintenanceMenuAndTheRemovalConfirmation) {
    script("clear", "write any\\t0\\nready\\t0\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    QMenu* menu = view().maintenanceMenu();
    QStringList items;
    // Separators are noted as a bar, so the grouping of the entries is checked along with their
    // texts.
    for (QAction* a : menu->actions()) items << (a->isSeparator() ? "|" : a->text());
    EXPECT_EQ(items, (QStringList{"Reset Window Settings", "|", "Show Game Files in File Manager",
                                  "Show Logs in File Manager", "|",
                                  QString::fromUtf8("Remove Copied Game Files\u2026")}));
    EXPECT_TRUE(view().maintenanceButton()->isEnabled());
    // popup() returns at once where exec() would wait for a choice, so the picture can be taken.
    menu->popup(view().maintenanceButton()->mapToGlobal(QPoint(0, 0)));
    screenshot(menu, "maintenance_menu");
    menu->hide();

    struct Case {
        const char* button;
        int clears;
    };
    // Cancel comes first, so the count must still be 0 when the second case opens the question
    // again.
    const Case cases[] = {{"Cancel", 0}, {"Remove Game Files", 1}};
    for (const Case& c : cases) {
        // The entry opens the question and returns. The tool is checked not to have run before a
        // button is pressed.
        view().removeAction()->trigger();
        QMessageBox* box = view().confirmation();
        ASSERT_TRUE(box);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box, ms_left()));
        EXPECT_EQ(box->text(), "Remove the copied game files?");
        EXPECT_EQ(box->informativeText(),
                  "Your discs and saved games are not affected. You can set the game up again at "
                  "any time.");
        ASSERT_TRUE(settle());
        std::vector<std::string> runs = tool_runs();
        EXPECT_EQ(std::count(runs.begin(), runs.end(), "clear"), 0) << "the item alone";
        screenshot(box, "remove_confirmation");
        QAbstractButton* chosen = nullptr;
        // The toolkit may put an ampersand into a label to mark its shortcut key, so it is taken
        // out before comparing.
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove('&') == c.button) chosen = b;
        ASSERT_TRUE(chosen) << c.button;
        QTest::mouseClick(chosen, Qt::LeftButton);
        ASSERT_TRUE(settle());
        runs = tool_runs();
        // The log runs on through both cases, so the counts are totals: none after Cancel and one
        // after the removal.
        EXPECT_EQ(std::count(runs.begin(), runs.end(), "clear"), c.clears) << c.button;
    }
    // Follows from the fake's answer to clear, any 0, and shows that the model took it in.
    EXPECT_FALSE(model->hasData());
    screenshot(window.get(), "banner_files_removed");
}

TEST_F(WindowTest, MaintenanceItemsReachTheModel) {
    open_window();
    // The file in which the game's window settings are kept; resetting them has to remove it.
    put(temp.path() / "support" / "screen.txt", "scale sharp\n");
    QMenu* menu = view().maintenanceMenu();
    // Runs the reset and both "Show" entries in the order of the menu and leaves the removal
    // alone.
    for (QAction* a : menu->actions())
        if (a->text() == "Reset Window Settings" || a->text().startsWith("Show")) a->trigger();
    EXPECT_FALSE(fs::exists(temp.path() / "support" / "screen.txt"));
    // No game folder was reported in this test, so the first entry shows the launcher's support
    // folder; the logs come second, as in the menu.
    EXPECT_EQ(shown,
              (std::vector<std::string>{paths.support.toStdString(), paths.logs.toStdString()}));
}

TEST_F(WindowTest, TheWindowsMenusSizeAndTitle) {
    open_window();
    EXPECT_EQ(window->windowTitle(), "Quenfor: ZQ");
    EXPECT_EQ(window->minimumSize(), QSize(560, 500));
    // Asks for less than the minimum, which the window must not accept.
    window->resize(300, 300);
    QCoreApplication::processEvents();
    EXPECT_GE(window->width(), 560);
    EXPECT_GE(window->height(), 500);
    struct Item {
        QAction* action;
        QString text;
        QKeySequence keys;
    };
    const Item items[] = {
        {window->addFilesAction(), QString::fromUtf8("Add Game Files\u2026"),
         QKeySequence(Qt::CTRL | Qt::Key_O)},
        {window->quitAction(), "Quit", QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {window->aboutAction(), "About Quenfor: ZQ", QKeySequence()},
    };
    // An empty key sequence in the table means that the entry must have no shortcut.
    for (const Item& i : items) {
        EXPECT_EQ(i.action->text(), i.text);
        EXPECT_EQ(i.action->shortcut(), i.keys) << i.text.toStdString();
        EXPECT_TRUE(i.action->isEnabled());
    }
    // While an import runs the command stays enabled and does nothing.
    model->take({{"ready", "1"}});
    EXPECT_TRUE(window->addFilesAction()->isEnabled());
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // With no import under way there is nothing to ask about, so the window closes at once.
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, TheAboutBox) {
    open_window();
    window->aboutAction()->trigger();
    AboutDialog* about = window->about();
    // The box is opened without blocking, so it can be fetched right after the entry was
    // triggered.
    ASSERT_TRUE(about);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about, ms_left()));
    QString credits = about->credits()->text();
    EXPECT_EQ(credits, about_credits());
    // The paragraphs are parted by blank lines. Their number is asserted before they are picked by
    // place; the names of the libraries have a test of their own below.
    QStringList paragraphs = credits.split("\n\n");
    ASSERT_EQ(paragraphs.size(), 4);
    EXPECT_FALSE(credits.endsWith('\n'));
    EXPECT_TRUE(paragraphs[0].startsWith(
        "Quenfor: ZQ plays the original Dravosk: Zelquor on your Linux computer."));
    EXPECT_EQ(paragraphs[1],
              "Quenfor: ZQ is free software under the GNU General Public License, version 3 or "
              "(at your option) any later version. It comes with no warranty.");
    EXPECT_EQ(paragraphs[2],
              "Quenfor: ZQ includes no game code and no game data. You supply your own copy of "
              "the game: its discs, disc images or installed files.");
    EXPECT_EQ(about->credits()->font().pixelSize(), 11);
    // The credits are to be in the full text colour and not in the dimmed one used for secondary
    // texts.
    EXPECT_EQ(about->credits()->palette().color(QPalette::WindowText),
              QApplication::palette().color(QPalette::WindowText));
    // The number comes from the settings given in the fixture, so the box has to show what it was
    // told.
    bool has_version = false;
    for (QLabel* l : about->findChildren<QLabel*>()) has_version |= l->text() == "Version 1.2.3";
    EXPECT_TRUE(has_version);
    screenshot(about, "about");
    // Asking again shows the same box.
    window->showAbout();
    // The same object and not a second box on top of the first.
    EXPECT_EQ(window->about(), about);
}

// A switch to a dark palette while the window is open: every text follows,
// the secondary ones stay dimmed.
TEST_F(WindowTest, DarkAppearance) {
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // The box is open during the change, so that it too has to follow the new palette rather than
    // be made with it.
    window->showAbout();
    QPalette light = QApplication::palette();
    QPalette dark = dark_palette();
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    // The dimmed colour is the palette's text at 60 percent opacity, so it follows the palette
    // without a second set of colours.
    QColor dimmed(0xEE, 0xEE, 0xEE);
    dimmed.setAlphaF(0.6f);
    bool saw_version = false;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // The version line stands for the secondary texts, as it can be told by its first word.
        if (!label->text().startsWith("Version")) continue;
        saw_version = true;
        EXPECT_EQ(label->palette().color(QPalette::WindowText), dimmed);
    }
    // Without a label that matched, the loop would have compared nothing and still passed.
    EXPECT_TRUE(saw_version);
    EXPECT_EQ(window->about()->credits()->palette().color(QPalette::WindowText),
              QColor(0xEE, 0xEE, 0xEE));
    screenshot(window.get(), "dark_face_ready");
    screenshot(window->about(), "about_dark");
    QApplication::setPalette(light);
}

// The shared objects a program or library names (its NEEDED entries).
std::vector<std::string> needed_by(const QString& file) {
    QProcess readelf;
    readelf.start("readelf", {"-d", file});
    EXPECT_TRUE(readelf.waitForFinished(60000)) << file.toStdString();
    QString out = QString::fromLocal8Bit(readelf.readAllStandardOutput());
    // Matches a line of readelf such as "(NEEDED) Shared library: [libc.so.6]" and takes the name
    // between the brackets.
    QRegularExpression needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::vector<std::string> libs;
    for (auto it = needed.globalMatch(out); it.hasNext();)
        libs.push_back(it.next().captured(1).toStdString());
    return libs;
}

// Where the loader finds lib for program.
QString resolved(const char* program, const std::string& lib) {
    QProcess ldd;
    ldd.start("ldd", {program});
    EXPECT_TRUE(ldd.waitForFinished(60000));
    for (const QString& line : QString::fromLocal8Bit(ldd.readAllStandardOutput()).split('\n')) {
        QString t = line.trimmed();
        // A line of ldd reads "name => path (address)". Split at blanks, the path is the third
        // part, which has index 2.
        if (t.startsWith(QString::fromStdString(lib) + " => ")) return t.section(' ', 2, 2);
    }
    // An empty answer means that the program does not list the library; the caller checks for it.
    return {};
}

// The search may begin at position 0 and nowhere else, so it does not run through the rest of the
// text.
bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The credits name each library that the launcher, the import tool and the
// game host link, and the font engine behind SDL2_ttf; nothing else.
TEST(AboutCreditsTest, NameExactlyTheLinkedLibraries) {
    struct Library {
        const char* prefix;  // of the shared object's name
        const char* credit;
    };
    // Matched by the start of the name, so a new version number at its end changes nothing. The
    // two SDL entries differ right after "libSDL2" and cannot be mixed up.
    const Library credited[] = {
        {"libQt6", "Qt 6 (LGPL 3)"},
        {"libSDL2-2.0", "SDL2 and SDL2_ttf (zlib licence)"},
        {"libSDL2_ttf", "SDL2_ttf (zlib licence)"},
        {"libfreetype", "FreeType, which SDL2_ttf draws with (FreeType licence)"},
        {"libfontconfig", "Fontconfig (MIT-style licence)"},
        {"libarchive", "libarchive (BSD licence)"},
        {"libwayland-client", "the Wayland client library (MIT licence)"},
        {"libunwind", "libunwind (MIT licence)"},
        {"libsodium", "libsodium (ISC licence)"},
    };
    // The system's C and C++ runtimes, the sanitizers' runtimes in that
    // build, and the GL dispatch that Qt's link interface names there.
    const char* system[] = {"libc.so",      "libm.so",    "libstdc++.so", "libgcc_s.so",
                            "ld-linux",     "libasan.so", "libubsan.so",  "libGLX.so",
                            "libOpenGL.so", "libGL.so",   "libEGL.so"};
    // Gathers the credited libraries that were really met, for the check in the other direction at
    // the end.
    std::set<std::string> used;
    // A library has to be either one of the system's or a credited one; otherwise the credits lack
    // a name.
    auto take = [&](const std::string& program, const std::string& lib) {
        bool known = false;
        for (const char* s : system) known |= starts(lib, s);
        for (const Library& l : credited)
            if (starts(lib, l.prefix)) {
                known = true;
                used.insert(l.prefix);
            }
        EXPECT_TRUE(known) << program << " links " << lib << ", which the credits do not name";
    };
    // The real programs are looked at and not a list kept by hand, so a library that is newly
    // linked fails here until it is credited.
    for (const char* program : {LAUNCHER_PROGRAM, ZQTOOL_PROGRAM, HOST_PROGRAM}) {
        std::vector<std::string> libs = needed_by(program);
        EXPECT_FALSE(libs.empty()) << program;
        for (const std::string& lib : libs) {
            take(program, lib);
            // The three programs need not link the font engine themselves, so it is looked for one
            // step further, in the libraries that SDL2_ttf names. Its other needs are not checked.
            if (!starts(lib, "libSDL2_ttf")) continue;
            QString ttf = resolved(program, lib);
            ASSERT_FALSE(ttf.isEmpty()) << lib;
            for (const std::string& inner : needed_by(ttf))
                if (starts(inner, "libfreetype")) take(ttf.toStdString(), inner);
        }
    }
    QString credits = about_credits();
    // The reverse check: a credit whose library no program links any more fails, and so does one
    // that is worded differently.
    for (const Library& l : credited) {
        EXPECT_TRUE(used.count(l.prefix)) << l.prefix << " is credited but linked by none";
        EXPECT_TRUE(credits.contains(l.credit)) << l.credit;
    }
    // Words that must not come up. The licences are written as "MIT licence)", so the short form
    // does not match them.
    for (const char* absent : {"FFmpeg", "MIT)", "LGPL 2.1"})
        EXPECT_FALSE(credits.contains(absent)) << absent;
}

TEST_F(WindowTest, OnlyHttpsAddressesOpen) {
    struct Case {
        const char* site;
        const char* label;
        bool opens;
    };
    // For an address that opens, the label is the bare host, without port or path. One that is
    // refused is shown whole, so the reader sees what it was.
    const Case cases[] = {
        {"https://quenfor.example.org", "quenfor.example.org", true},
        {"https://quenfor.example.org:8443/zq", "quenfor.example.org", true},
        {"http://quenfor.example.org", "http://quenfor.example.org", false},
        {"https://me:pw@quenfor.example.org", "https://me:pw@quenfor.example.org", false},
        {"file:///etc", "file:///etc", false},
    };
    for (const Case& c : cases) {
        settings.site = c.site;
        // The old window goes before the next is made; the link is built from the settings as they
        // were when its window was made.
        window.reset();
        // The first case starts the model. Later ones keep it and replace the window alone, as
        // nothing in the model depends on the site.
        if (!model) {
            open_window();
        } else {
            window = std::make_unique<MainWindow>(*model, settings);
            window->show();
        }
        opened.clear();
        QLabel* link = view().siteLink();
        EXPECT_EQ(link->toolTip(), "Open the Quenfor website in your browser");
        // Reads the label as rich text, so that what is compared is what the user sees and not the
        // markup.
        QTextDocument doc;
        doc.setHtml(link->text());
        EXPECT_EQ(doc.toPlainText(), c.label) << c.site;
        // Takes what stands between the first two quotation marks, the link's target. A label
        // without a link has none and gives an empty text.
        QString href = link->text().section('"', 1, 1);
        // Sent by hand as the label would on a click, even where there is no link, to show that an
        // address that is not accepted opens nothing.
        emit link->linkActivated(href);
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u) << c.site;
        if (c.opens) {
            EXPECT_EQ(opened[0].scheme(), "https");
        }
    }
}

// A link that no browser opens says so in the banner, with its address.
TEST_F(WindowTest, ALinkThatCannotOpenSaysSo) {
    settings.site = "https://quenfor.example.org/zq";
    urls_open = false;
    open_window();
    QLabel* link = view().siteLink();
    emit link->linkActivated(link->text().section('"', 1, 1));
    // One attempt was made, so the message comes from the failure and not from a link that was
    // refused beforehand.
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(model->message());
    EXPECT_EQ(model->message()->kind, Message::Kind::error);
    EXPECT_EQ(view().bannerText()->text(),
              "The link could not be opened: no web browser was found to open it. Its address "
              "is:\nhttps://quenfor.example.org/zq");
    EXPECT_TRUE(view().banner()->isVisible());
    screenshot(window.get(), "banner_link_unopened");
}

TEST_F(WindowTest, TheUpdateLineFromCheckToBadge) {
    const QString feed_path = "/updates/quenfor-zq.json";
    HttpsServer server(temp.path());
    ASSERT_TRUE(server.listening()) << server.error().toStdString();
    // The window builds its check from these settings, so they have to be complete before
    // open_window; the fixture leaves out the version to keep other tests from checking.
    settings.updates.feed = AppRelease::feed(server.host());
    settings.updates.own_version = "1.2.3";
    settings.updates.extra_authorities = server.authority();
    const QByteArray current = R"({"version":"1.2.3","downloadURL":"https://dl.example.org/a",
                                   "intelDownloadURL":"https://dl.example.org/b"})";
    // Sent slowly, so that the checking state lasts long enough to be seen and pictured.
    server.answer(feed_path, HttpsAnswer(200, current).dripping(10));
    open_window();
    UpdateStatusView* line = view().updateStatus();
    using Status = AppUpdateModel::Status;
    // The check starts by itself when the line first shows.
    ASSERT_TRUE(wait_until([&] { return line->model().status() == Status::checking; }));
    EXPECT_EQ(line->outcomeText(), QString::fromUtf8("Checking for updates\u2026"));
    // No new check can be asked for while one is under way, so the link is away until there is an
    // outcome.
    EXPECT_FALSE(line->checkLink()->isVisible());
    screenshot(window.get(), "update_checking");
    ASSERT_TRUE(wait_until([&] { return line->model().status() == Status::current; }));
    EXPECT_EQ(line->outcomeText(), "Up to date");
    EXPECT_TRUE(line->checkLink()->isVisible());
    screenshot(window.get(), "update_current");
    // Redrawing for the main model starts no new check.
    model->take({{"ready", "0"}});
    QCoreApplication::processEvents();
    // The model's own count: still the one check from the start.
    EXPECT_EQ(line->model().requests(), 1);

    // The server's answer is changed before each new check, so one window goes through the
    // outcomes in turn.
    server.answer(feed_path, HttpsAnswer(500, current));
    emit line->checkLink()->linkActivated("check");
    ASSERT_TRUE(wait_until([&] { return line->model().status() == Status::unavailable; }));
    EXPECT_EQ(line->outcomeText(), QString::fromUtf8("Couldn\u2019t check"));
    screenshot(window.get(), "update_unavailable");

    // The version has leading zeros: compared as numbers it is 7.0.10 and newer than 1.2.3, yet
    // the badge has to show it as it was written. The first address is no usable one, so the click
    // below also tells which address is used.
    server.answer(feed_path, HttpsAnswer(200, R"({"version":"007.0.10","downloadURL":"x",
                                                  "intelDownloadURL":"https://dl.example.org/b"})"));
    emit line->checkLink()->linkActivated("check");
    ASSERT_TRUE(wait_until([&] { return line->model().status() == Status::available; }));
    UpdateAvailableBadge* badge = line->badge();
    ASSERT_TRUE(badge);
    EXPECT_TRUE(badge->isVisible());
    // The badge takes the link's place, as there is something better to click on.
    EXPECT_FALSE(line->checkLink()->isVisible());
    EXPECT_EQ(badge->text(), QString::fromUtf8("Update Available \u00B7 007.0.10"));
    EXPECT_EQ(badge->toolTip(), "Download Quenfor: ZQ 007.0.10");
    EXPECT_TRUE(badge->glowing());
    screenshot(window.get(), "update_available");
    // For users who want less motion the glow stops at once, and it comes back when the wish is
    // withdrawn.
    badge->setReduceMotion(true);
    EXPECT_FALSE(badge->glowing());
    badge->setReduceMotion(false);
    EXPECT_TRUE(badge->glowing());
    QTest::mouseClick(badge, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    // The address for this kind of machine, the second of the two in the feed.
    EXPECT_EQ(opened[0].toString(), "https://dl.example.org/b");
    // One request for each of the three checks: the start and the two clicks on the link.
    EXPECT_EQ(server.hits(feed_path), 3);
}

TEST_F(WindowTest, WithoutAFeedTheHeaderHasNoUpdateLineNorSiteLink) {
    settings.site.clear();
    settings.updates.feed.clear();
    // A version is given, so that the missing feed is the one reason why no check is made.
    settings.updates.own_version = "1.2.3";
    open_window();
    UpdateStatusView* line = view().updateStatus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(line->isVisible());
    EXPECT_FALSE(view().siteLink()->isVisible());
    // Even when asked for directly the check does nothing: the status stays idle instead of
    // turning to unavailable, and no request is counted.
    line->model().check();
    EXPECT_EQ(line->model().status(), AppUpdateModel::Status::idle);
    EXPECT_EQ(line->model().requests(), 0);
    screenshot(window.get(), "no_update_feed");
}

// What launcher.conf makes of the build's site and update host.
TEST(WindowSettingsTest, TheSettingsFileSetsTheFeedOrTurnsTheCheckOff) {
    // The host is set by the build and may be empty, which means a build without a feed; the
    // expected values follow it.
    const QString build_host = QStringLiteral(QZ_BUILD_UPDATE_HOST);
    const QUrl build_feed = build_host.isEmpty() ? QUrl() : AppRelease::feed(build_host);
    // Spelled out in full and not made by AppRelease::feed, so that the path on the host is
    // checked as well.
    const QUrl own_feed("https://updates.example.net/updates/quenfor-zq.json");
    // A host in the file takes the place of the build's, and checkForUpdates=false wins over both.
    // An empty host is not the same as none: it turns the check off even where the build names
    // one.
    const struct {
        const char* conf;
        QUrl feed;
    } cases[] = {
        {"", build_feed},
        {"checkForUpdates=true\n", build_feed},
        {"checkForUpdates=false\n", QUrl()},
        {"updateHost=updates.example.net\n", own_feed},
        {"updateHost=updates.example.net\ncheckForUpdates=false\n", QUrl()},
        {"updateHost=\n", QUrl()},
    };
    TempFolder temp;
    const QString file = QString::fromStdString((temp.path() / "launcher.conf").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        {
            // The file lives in a block of its own, so it is closed and written out before
            // QSettings reads it.
            QFile conf(file);
            ASSERT_TRUE(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
            conf.write(QByteArray("[General]\n") + c.conf);
        }
        QSettings user(file, QSettings::IniFormat);
        WindowSettings s = WindowSettings::standard(user);
        EXPECT_EQ(s.updates.feed, c.feed) << s.updates.feed.toString().toStdString();
        // No line in these files touches the site, so it stays the build's throughout.
        EXPECT_EQ(s.site, QStringLiteral(QZ_BUILD_SITE));
    }
}

}  // namespace
}  // namespace launcher_test

namespace launcher_test {
namespace {

// After an import kept changed copies, the banner offers to replace them;
// the confirmation names them, and Replace runs the same import with
// --replace-changed.
TEST_F(WindowTest, TheBannerOffersToReplaceChangedCopies) {
    // The fake reports the changed file on a line of its own beside the summary. That line, not
    // the wording of the summary, is what the offer can be built on.
    script("import",
           "write changed\\tZQ95.INI\\nready\\t1\\nsummary\\tCopied 1 file; kept 1 file that has "
           "changed since it was copied (by the game or by you): ZQ95.INI.\\n\n");
    open_window("write any\\t1\\nversion\\tdemo\\nready\\t1\\n\n");
    // Asks whether the button would be seen if the window were, so the check is about the offer
    // itself.
    EXPECT_FALSE(view().bannerReplace()->isVisibleTo(window.get()));
    // The path has a blank in it and still has to reach the tool as a single argument.
    model->add({"/my disc"});
    ASSERT_TRUE(settle());
    ASSERT_TRUE(view().bannerReplace()->isVisibleTo(window.get()));
    screenshot(window.get(), "banner_replace_changed");
    // Brings up the question and nothing more; the tool runs again only after Replace has been
    // chosen there.
    QTest::mouseClick(view().bannerReplace(), Qt::LeftButton);
    QMessageBox* box = view().confirmation();
    ASSERT_TRUE(box);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, ms_left()));
    // One file is "it", two are "each".
    EXPECT_EQ(box->text(), "Replace the changed game file with the one you added?");
    EXPECT_TRUE(box->informativeText().startsWith(
        "This copied file changed since it was copied: ZQ95.INI.\n\nIt is first moved, not "
        "deleted, to " +
        paths.support + "/Replaced, in a folder"))
        << box->informativeText().toStdString();
    screenshot(box, "replace_confirmation");
    // Swapped before Replace is clicked, since that click starts the import again. This answer
    // names no changed file, so the offer has to disappear.
    script("import", "write ready\\t1\\nsummary\\tCopied 0 files; replaced 1 changed file.\\n\n");
    QAbstractButton* replace = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text().remove('&') == "Replace") replace = b;
    ASSERT_TRUE(replace);
    QTest::mouseClick(replace, Qt::LeftButton);
    ASSERT_TRUE(settle());
    std::vector<std::string> runs = tool_runs();
    // The same source as before with the option in front of it: the window has remembered what the
    // offer was about.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "import --replace-changed /my disc"), 1);
    EXPECT_FALSE(view().bannerReplace()->isVisibleTo(window.get()));

    // Two lines with the same key make a list of two files, which puts the texts into the plural.
    script("import",
           "write changed\\tDATA/SOUNDS.ZQF\\nchanged\\tZQ95.INI\\nready\\t1\\nsummary\\tCopied 0 "
           "files.\\n\n");
    model->add({"/my disc"});
    ASSERT_TRUE(settle());
    QTest::mouseClick(view().bannerReplace(), Qt::LeftButton);
    box = view().confirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Replace the changed game files with the ones you added?");
    EXPECT_TRUE(box->informativeText().startsWith(
        "These copied files changed since they were copied: DATA/SOUNDS.ZQF, ZQ95.INI.\n\nEach "
        "is first moved, not deleted, to "))
        << box->informativeText().toStdString();
    screenshot(box, "replace_confirmation_of_two");
    // Declined, so the test ends without a further import.
    box->reject();
}

}  // namespace
}  // namespace launcher_test
