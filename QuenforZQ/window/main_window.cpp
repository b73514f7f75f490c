#include "QuenforZQ/window/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDataStream>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <algorithm>
#include <optional>
#include <utility>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/about_dialog.h"
#include "QuenforZQ/window/content_view.h"
#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/network_play_dialog.h"

namespace {

const char kGeometryKey[] = "windowGeometry";
// What a title bar and borders take at most, as window managers draw them.
const QSize kFrameAllowance(16, 48);
// On Wayland a screen's available area is the output's whole size: room
// for the compositor's panel too, as the game's window leaves.
constexpr int kPanelAllowance = 48;

// Whether enough of the window's title bar lies on the screens to grab it:
// half of it, as a window hanging over a screen's edge has.
bool title_bar_reachable(const QRect& frame, int bar_height) {
    QRect bar(frame.left(), frame.top(), frame.width(), bar_height);
    QRegion screens;
    for (QScreen* screen : QGuiApplication::screens()) screens += screen->availableGeometry();
    qint64 on = 0;
    for (const QRect& part : screens.intersected(bar)) on += qint64(part.width()) * part.height();
    return on * 2 >= qint64(bar.width()) * bar.height();
}

// The screen that holds the most of the window: the one it opens on.
QScreen* most_of(const QRect& frame) {
    QScreen* most = QGuiApplication::primaryScreen();
    qint64 most_area = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect on = screen->availableGeometry() & frame;
        const qint64 area = on.isEmpty() ? 0 : qint64(on.width()) * on.height();
        if (area > most_area) most = screen, most_area = area;
    }
    return most;
}

// What saveGeometry keeps, read back: restoreGeometry refuses it on a
// screen much wider or narrower than the one it was kept on.
struct KeptGeometry {
    QRect frame, normal;
    bool maximized = false;
};
std::optional<KeptGeometry> read_geometry(const QByteArray& kept) {
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0, minor = 0;
    in >> magic >> major >> minor;
    if (magic != 0x1D9D0CB || major < 1 || major > 3) return std::nullopt;
    KeptGeometry g;
    qint32 screen = 0;
    quint8 maximized = 0, full_screen = 0;
    in >> g.frame >> g.normal >> screen >> maximized >> full_screen;
    if (in.status() != QDataStream::Ok || g.normal.width() <= 0 || g.normal.height() <= 0)
        return std::nullopt;
    g.maximized = maximized != 0;
    return g;
}

// Where the window was closed it opens again, to the pixel, when its frame
// as the window manager drew it then (kept beside the window's own place)
// lies whole in the usable area of a screen that is there now. The frame's
// extents are taken from that one measure, never guessed again.
bool opens_as_kept(const KeptGeometry& kept) {
    if (kept.maximized || kept.frame == kept.normal || !kept.frame.contains(kept.normal))
        return false;
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().contains(kept.frame)) return true;
    return false;
}

}  // namespace

MainWindow::MainWindow(AppModel& model, WindowSettings settings, QWidget* parent)
    : QMainWindow(parent), model_(model), settings_(std::move(settings)) {
    setWindowTitle("Quenfor: ZQ");
    setWindowIcon(app_icon());
    // A link that no browser opened is told in the banner, with its address.
    settings_.unopened = [this](const QUrl& url) {
        model_.linkUnopened(url.toString(QUrl::FullyEncoded));
    };
    // Long texts make the column taller than the window: its middle scrolls
    // then, and nothing is drawn over anything else.
    content_ = new ContentView(model_, settings_, this);
    setCentralWidget(content_);

    QMenu* file = menuBar()->addMenu("&File");
    add_files_ = file->addAction(QString::fromUtf8("Add Game Files\u2026"));
    add_files_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(add_files_, &QAction::triggered, this, [this] { model_.chooseFiles(); });
    network_play_ = file->addAction(QString::fromUtf8("Network Play\u2026"));
    connect(network_play_, &QAction::triggered, this, &MainWindow::showNetworkPlay);
    file->addSeparator();
    quit_ = file->addAction("Quit");
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setMenuRole(QAction::QuitRole);
    connect(quit_, &QAction::triggered, this, &QMainWindow::close);
    QMenu* help = menuBar()->addMenu("&Help");
    about_ = help->addAction("About Quenfor: ZQ");
    about_->setMenuRole(QAction::AboutRole);
    connect(about_, &QAction::triggered, this, &MainWindow::showAbout);

    // Return plays, as the default button of the window.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (play_enabled(model_)) model_.play();
        });
    }

    connect(&model_, &AppModel::changed, this, [this] {
        // Queued: the model finishes its change before the next action.
        QMetaObject::invokeMethod(
            this, [this] { follow_import(); }, Qt::QueuedConnection);
    });

    setMinimumSize(kMinimumSize);
    resize(opening_size());
    // The size and place the user left it at; Qt keeps it within the
    // minimum and on a screen that is there. Kept on a screen of another
    // width, Qt gives it up: it is taken as kept all the same.
    if (!settings_.user) return;
    kept_ = settings_.user->value(kGeometryKey).toByteArray();
    const std::optional<KeptGeometry> kept = read_geometry(kept_);
    if (kept && opens_as_kept(*kept)) {
        // The window itself where it was, not its frame: the window manager
        // frames it as before, with no guess at the frame's size between.
        setGeometry(kept->normal);
    } else if (restoreGeometry(kept_)) {
        fit_screen();
    } else if (kept) {
        setGeometry(QRect(kept->normal.topLeft(), kept->normal.size().expandedTo(minimumSize())));
        fit_screen();
        if (kept->maximized) setWindowState(windowState() | Qt::WindowMaximized);
    }
    // Shrunk to fit this screen: what the player chose on the larger one
    // stays kept until the player changes it here.
    if (kept && kept->normal.size() != normalGeometry().size()) {
        fitted_size_ = normalGeometry().size();
        fitted_state_ = windowState();
    }
}

void MainWindow::fit_screen() {
    int bar = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight), 1);
    const QRect kept = frameGeometry();
    const bool reachable = title_bar_reachable(kept, bar);
    QScreen* where = reachable ? most_of(kept) : QGuiApplication::primaryScreen();
    if (!where) return;
    const QRect area = where->availableGeometry();
    // Kept on a larger screen: as much of its size as this one has room
    // for, frame and all, never below the size that shows Play, Stop and
    // Maintenance.
    QSize room = area.size() - kFrameAllowance;
    if (QGuiApplication::platformName().startsWith("wayland")) room.rheight() -= kPanelAllowance;
    const QSize size = this->size().boundedTo(room).expandedTo(minimumSize());
    if (size != this->size()) resize(size);
    QRect place(kept.topLeft(), size);
    if (!reachable) place.moveCenter(area.center());
    place.setSize(size + kFrameAllowance);
    // Moved in, each edge that lies off the area; larger than the area, its
    // top left corner, title bar and all, stays on it.
    place.moveRight(std::min(place.right(), area.right()));
    place.moveBottom(std::min(place.bottom(), area.bottom()));
    place.moveLeft(std::max(place.left(), area.left()));
    place.moveTop(std::max(place.top(), area.top()));
    if (place.topLeft() != kept.topLeft()) move(place.topLeft());
}

void MainWindow::importWhenIdle(const QStringList& files) {
    if (model_.refuseOwnFolders(files)) return;
    model_.addWhenIdle(files);
}

void MainWindow::handedOver(const QStringList& files) {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
    importWhenIdle(files);
}

QMessageBox* MainWindow::close_question() {
    // A box whose button was chosen is closing: a new one takes its place.
    if (!close_question_ || !close_question_->isVisible()) {
        close_question_ = new QMessageBox(this);
        close_question_->setAttribute(Qt::WA_DeleteOnClose);
        close_question_->setIcon(QMessageBox::Question);
        close_question_->setWindowTitle("Quenfor: ZQ");
    }
    for (QAbstractButton* button : close_question_->buttons()) {
        close_question_->removeButton(button);
        button->deleteLater();
    }
    return close_question_;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The question decides while it is there; an import under way is not
    // thrown away without asking.
    if (closing_ != Closing::no || model_.status()) {
        event->ignore();
        if (closing_ != Closing::no) return;
        closing_ = Closing::asked;
        QMessageBox* box = close_question();
        box->setText("Stop the import and close?");
        box->setInformativeText(
            "The game files are still being copied. Stopped now, everything this import added "
            "is taken back: the game files stay as they were before it.");
        QPushButton* stop = box->addButton("Stop Import and Close", QMessageBox::DestructiveRole);
        QPushButton* go_on = box->addButton("Go On", QMessageBox::RejectRole);
        box->setDefaultButton(go_on);
        box->setEscapeButton(go_on);
        connect(stop, &QPushButton::clicked, this, [this] {
            closing_ = Closing::stopping;
            // Ended meanwhile, before the window heard of it: it went in.
            if (!model_.status()) return say_import_ended(true);
            model_.cancelImport();
        });
        connect(go_on, &QPushButton::clicked, this, [this] {
            closing_ = Closing::no;
            emit stayedOpen();
        });
        box->open();
        return;
    }
    if (settings_.user) {
        const Qt::WindowStates kinds = Qt::WindowMaximized | Qt::WindowFullScreen;
        const bool as_fitted = fitted_size_.isValid() && normalGeometry().size() == fitted_size_ &&
                               (windowState() & kinds) == (fitted_state_ & kinds);
        settings_.user->setValue(kGeometryKey, as_fitted ? kept_ : saveGeometry());
        settings_.user->sync();
    }
    closed_ = true;
    QMainWindow::closeEvent(event);
}

void MainWindow::follow_import() {
    if (model_.status()) return;
    if (closing_ == Closing::asked) {
        say_import_ended(false);
    } else if (closing_ == Closing::stopping) {
        if (!model_.importStopped()) return say_import_ended(true);
        // Taken back: the window closes as asked.
        closing_ = Closing::no;
        close();
    }
}

void MainWindow::say_import_ended(bool stop_asked) {
    closing_ = Closing::import_ended;
    QMessageBox* box = close_question();
    box->setIcon(QMessageBox::Information);
    box->setText(stop_asked ? "The import ended before it could be stopped."
                            : "The import has ended.");
    QString what = model_.message() ? model_.message()->text : QString();
    if (stop_asked && !model_.importStopped() && model_.lastActionStatus() == 0)
        what += QString(what.isEmpty() ? "" : "\n\n") + "What it copied is kept.";
    box->setInformativeText(what);
    QPushButton* close_button = box->addButton("Close", QMessageBox::AcceptRole);
    box->setDefaultButton(close_button);
    box->setEscapeButton(close_button);
    connect(close_button, &QPushButton::clicked, this, [this] {
        closing_ = Closing::no;
        close();
    });
    if (!box->isVisible()) box->open();
}

MainWindow::~MainWindow() = default;

void MainWindow::showNetworkPlay() {
    auto* dialog = new NetworkPlayDialog(model_, settings_.user, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

QScrollArea* MainWindow::scrollArea() const { return content_->scrollArea(); }

QSize MainWindow::opening_size() const {
    QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!where) return kIdealSize;
    // Room for the frame the window manager adds, which is not known before
    // the window shows.
    QSize room = where->availableGeometry().size() - kFrameAllowance;
    if (QGuiApplication::platformName().startsWith("wayland")) room.rheight() -= kPanelAllowance;
    return kIdealSize.boundedTo(room).expandedTo(kMinimumSize);
}

void MainWindow::showAbout() {
    if (!about_box_) {
        about_box_ = new AboutDialog(settings_.version, this);
        about_box_->setAttribute(Qt::WA_DeleteOnClose);
    }
    about_box_->show();
    about_box_->raise();
    about_box_->activateWindow();
}
