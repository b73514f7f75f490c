/*
 * Draws the launcher's main view and keeps it in step with the model. The constructor builds the
 * header, status card, banner, files section and footer once; after that each changed signal from
 * the model runs one sync that refreshes them. The status text is first worked out as plain data
 * from the model and only then made into widgets, so it can be compared with what is already
 * shown. Buttons call the model, directly or after a question, and do not change the view
 * themselves. The scroll area and menu button helpers solve sizing and painting for the card and
 * footer.
 */
#include "QuenforZQ/window/content_view.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyleOptionToolButton>
#include <QStylePainter>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/files_section.h"
#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/style.h"
#include "QuenforZQ/window/update_status_view.h"

namespace {

// Between the label's text box and the arrow, and from the arrow to the edge.
constexpr int kArrowGap = 4;
constexpr int kArrowMargin = 6;

const char kStillNeeded[] =
    "Still needed: %1. Add a Windows 95 disc of Zelquor, The Kaldermoor's disc image, or the "
    "Steam folder.";
const char kToolProblem[] =
    "Without its import tool the launcher cannot tell which game files are installed, nor add "
    "any.";
const char kSampleGame[] = "To try it first, add the sample game's folder:\n%1";
// Both places are filled by one arg call with two texts, so a percent sign and digit inside the
// first text is not mistaken for the place of the second.
const char kSampleAgain[] =
    "Still needed: %1. Add the sample game again from its folder:\n%2\nor add your own copy of "
    "Zelquor.";
const char kSampleAgainNoFolder[] =
    "Still needed: %1. Add the sample game again, or your own copy of Zelquor.";
const char kNotSetUpHelp[] =
    "Point Quenfor: ZQ at your own copy of Zelquor: the Windows 95 discs or their disc images "
    "(Brimholt and The Selvane too, if you have them), The Kaldermoor, or the Steam folder.";

// The two label styles become a row of icon and toned text, with a stretch that keeps them to the
// left. The other styles become one wrapped label and their icon name is not used. The widget
// belongs to parent, and sync() deletes it when the lines change.
QWidget* line_widget(const StatusLine& line, QWidget* parent) {
    if (line.style == StatusLine::Style::label_green ||
        line.style == StatusLine::Style::label_orange) {
        bool green = line.style == StatusLine::Style::label_green;
        auto* row = new QWidget(parent);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setPixmap(symbol_icon(line.icon).pixmap(16, 16));
        auto* title = new QLabel(line.text, row);
        title->setFont(text_style(TextStyle::body));
        make_toned(title, green ? Tone::green : Tone::orange);
        h->addWidget(icon);
        h->addWidget(title);
        h->addStretch(1);
        return row;
    }
    auto* label = new QLabel(line.text, parent);
    label->setWordWrap(true);
    if (line.style == StatusLine::Style::headline) {
        label->setFont(text_style(TextStyle::headline));
    } else {
        label->setFont(text_style(TextStyle::callout));
        make_secondary(label);
        // What is still needed and where the sample game is, to copy.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return label;
}

// Files handed over while the game or an import runs, by name.
QString waiting_line(const AppModel& m) {
    // Names at most four files and counts the rest: six files give four names and "and 2 more".
    // The count is put into its own piece of text before it is joined on, so a file name that
    // contains "%1" stays as it is.
    constexpr qsizetype kNamed = 4;
    const QStringList& files = m.waitingFiles();
    QStringList names;
    for (qsizetype i = 0; i < files.size() && i < kNamed; ++i)
        names << QFileInfo(files[i]).fileName();
    QString list = names.join(", ");
    if (files.size() > kNamed) list += QString(" and %1 more").arg(files.size() - kNamed);
    const char* when = m.waitingForGame() ? "%1 will be added when the game ends."
                       : m.status()       ? "%1 will be added when the import under way ends."
                                          : "%1 will be added in a moment.";
    return QString(when).arg(list);
}

}  // namespace

// Works out the card's lines from the model without making a widget. The first line is the overall
// state, followed by details in the order they are shown. Without a summary of installed files one
// of two early returns ends the list, so the code below them can rely on summary holding a value.
std::vector<StatusLine> status_lines(const AppModel& m) {
    using S = StatusLine::Style;
    std::vector<StatusLine> out;
    std::optional<QString> summary = m.installedSummary();
    // A tool problem takes over only when there is no summary. With a summary the usual state
    // lines are shown, even if the tool has a problem too.
    if (!summary && m.toolProblem()) {
        // Nothing is known of the game files: the banner says why.
        out.push_back({"exclamationmark.circle", "Game files not checked", S::label_orange});
        out.push_back({{}, kToolProblem, S::secondary});
        if (!m.waitingFiles().isEmpty()) out.push_back({{}, waiting_line(m), S::secondary});
        return out;
    }
    if (!summary) {
        out.push_back({"exclamationmark.circle", "Not set up yet", S::label_orange});
        out.push_back({{}, kNotSetUpHelp, S::secondary});
        QString sample = m.paths().helpers + "/demo";
        // The sample game is offered only when its folder is really there, so the line does not
        // send the user to a path that does not exist.
        if (QFileInfo(sample).isDir())
            out.push_back({{}, QString(kSampleGame).arg(QDir::cleanPath(sample)), S::secondary});
        if (!m.waitingFiles().isEmpty()) out.push_back({{}, waiting_line(m), S::secondary});
        return out;
    }
    // The sample game is never the real game half imported.
    const bool sample = m.version() == "demo";
    // The order decides the line: a running game is reported first, whether or not the files count
    // as ready, and the sample's own wording is reached only when it is neither running nor ready.
    if (m.hostRunning())
        out.push_back({"play.circle.fill", "The game is running", S::label_green});
    else if (m.ready())
        out.push_back({"checkmark.circle.fill", "Ready to play", S::label_green});
    else if (sample)
        out.push_back({"exclamationmark.circle", "The sample game is damaged", S::label_orange});
    else
        out.push_back({"hammer.circle", "Almost ready", S::label_orange});
    out.push_back({{}, *summary, S::headline});
    if (!m.ready() && !m.missing().isEmpty()) {
        // The tool's text may end its own sentence; the line adds the stop.
        QString missing = m.missing().trimmed();
        while (missing.endsWith(u'.')) missing.chop(1);
        const QString folder = QDir::cleanPath(m.paths().helpers + "/demo");
        out.push_back({{},
                       !sample                     ? QString(kStillNeeded).arg(missing)
                       : QFileInfo(folder).isDir() ? QString(kSampleAgain).arg(missing, folder)
                                                   : QString(kSampleAgainNoFolder).arg(missing),
                       S::secondary});
    }
    for (const QString& note : m.notes()) out.push_back({{}, note, S::secondary});
    if (!m.waitingFiles().isEmpty()) out.push_back({{}, waiting_line(m), S::secondary});
    // While a game runs, what it plays with; a change made meanwhile is for
    // the next one.
    if (const NetworkPlay* running = m.runningNetworkPlay()) {
        // What the next game would use, to set against what the running one uses. If either has
        // network play on, the running game's line is shown; if both are off, the line comes from
        // the settings.
        const NetworkPlay next = m.networkPlay().as_used();
        // Off in the game and for the next: why, when the settings say.
        const std::optional<QString> network =
            running->on() || next.on() ? running->status_line() : m.networkPlay().status_line();
        if (network) out.push_back({{}, *network, S::secondary});
        // Added only when the two differ, so a setting that changes nothing for the next game adds
        // no line.
        if (next != *running) out.push_back({{}, m.networkPlay().next_play_line(), S::secondary});
    } else if (std::optional<QString> network = m.networkPlay().status_line()) {
        out.push_back({{}, *network, S::secondary});
    }
    return out;
}

// A status in the model means an import is under way, and playing has to wait for it as it does
// for a game that is already running.
bool play_enabled(const AppModel& m) { return m.ready() && !m.hostRunning() && !m.status(); }

bool stop_shown(const AppModel& m) { return m.hostRunning(); }

// The same conditions as for Play but without ready(), so the menu can be opened before the game
// is set up.
bool maintenance_enabled(const AppModel& m) { return !m.status() && !m.hostRunning(); }

// A negative text_alpha_ means the fixed tint is used. Otherwise the palette's text colour is
// taken at each paint and thinned to that opacity, so the panel follows a change between light and
// dark themes; the status card uses 0.06, a faint shade of the text.
void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor tint = tint_;
    if (text_alpha_ >= 0) {
        tint = palette().color(QPalette::WindowText);
        tint.setAlphaF(static_cast<float>(text_alpha_));
    }
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

// A scroll area that asks for the height of its content, so it takes no more room than the lines
// need while there is space and scrolls when there is not. The Preferred vertical policy lets a
// layout shrink it below that hint.
FittedScroll::FittedScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The card's tint shows through.
    viewport()->setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The base class turns the content's background fill on, so it has to be turned off after that
// call for the tint beneath to be seen. The event filter lets this object notice when the
// content's layout changes.
void FittedScroll::setWidget(QWidget* content) {
    QScrollArea::setWidget(content);
    content->setAutoFillBackground(false);
    content->installEventFilter(this);
}

// Wrapped lines have no single height: the narrower the width, the taller they are. The plain size
// hint serves only for content whose height does not depend on its width.
int FittedScroll::content_height(int width) const {
    QWidget* content = widget();
    if (!content) return 0;
    if (content->hasHeightForWidth()) return content->heightForWidth(width);
    return content->sizeHint().height();
}

// Measures at the viewport's present width, and at the content's preferred width while the
// viewport has none.
QSize FittedScroll::sizeHint() const {
    QWidget* content = widget();
    int width = content ? content->sizeHint().width() : 0;
    return {width, content_height(viewport()->width() > 0 ? viewport()->width() : width)};
}

// Short content keeps its own height as the minimum. With a font 16 pixels high the limit is 2 *
// 16 + 8 = 40, so content of 20 pixels asks for 20 and content of 200 asks for 40.
QSize FittedScroll::minimumSizeHint() const {
    // Two rows' worth at least; the rest scrolls.
    return {0, std::min(sizeHint().height(), 2 * fontMetrics().height() + 8)};
}

// New or changed lines alter the content's height without resizing this widget, so the outer
// layout is told to ask for the hint again. The event still goes on to the base class, which has
// its own work to do with it.
bool FittedScroll::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void FittedScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // Another width wraps the lines to another height.
    if (event->oldSize().width() != event->size().width()) updateGeometry();
}

int MenuButton::arrow_size() const {
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    return style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &opt, this);
}

// Room for the arrow is added to the tool button's own hint: an arrow of 12 pixels makes it 4 + 12
// + 6 = 22 wider. labelRect() takes the same sum away again, so the two must change together or
// the label is cut.
QSize MenuButton::sizeHint() const {
    QSize label = QToolButton::sizeHint();
    return {label.width() + kArrowGap + arrow_size() + kArrowMargin, label.height()};
}

QRect MenuButton::labelRect() const {
    return rect().adjusted(0, 0, -(kArrowGap + arrow_size() + kArrowMargin), 0);
}

// Measured from the right edge and centred in height. In a button 122 wide with an arrow of 12,
// the label ends at 100 and the arrow runs from 104 to 116.
QRect MenuButton::arrowRect() const {
    int size = arrow_size();
    return {width() - kArrowMargin - size, (height() - size) / 2, size, size};
}

void MenuButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    // The style would draw its own menu mark for this feature. It is removed because the arrow is
    // painted separately below.
    opt.features &= ~QStyleOptionToolButton::HasMenu;
    QString text = opt.text;
    // The frame is drawn without text; the saved text then goes into labelRect() alone. Leaving it
    // in would draw the label twice, once across the arrow's space.
    opt.text.clear();
    p.drawComplexControl(QStyle::CC_ToolButton, opt);
    QStyleOptionToolButton label = opt;
    label.text = text;
    label.rect = labelRect();
    p.drawControl(QStyle::CE_ToolButtonLabel, label);
    QStyleOption arrow = opt;
    arrow.rect = arrowRect();
    p.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
}

ContentView::ContentView(AppModel& model, const WindowSettings& settings, QWidget* parent)
    : QWidget(parent), model_(model), settings_(settings) {
    // Three parts, so that Play and Maintenance stay in view at any size:
    // the header and the status card above, what may grow (the banner and
    // the game files section) scrolling between, and the footer below.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* top = new QVBoxLayout;
    top->setContentsMargins(24, 24, 24, 8);
    top->setSpacing(16);
    build_header(top);
    build_card(top);
    outer->addLayout(top);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* middle = new QWidget(scroll_);
    auto* column = new QVBoxLayout(middle);
    column->setContentsMargins(24, 8, 24, 8);
    column->setSpacing(16);
    // The banner takes its parent from the column, so the column must already be laid on the
    // middle widget.
    build_banner(column);
    files_ = new FilesSection(model_, middle);
    column->addWidget(files_);
    column->addStretch(1);
    scroll_->setWidget(middle);
    outer->addWidget(scroll_, 1);

    auto* bottom = new QVBoxLayout;
    bottom->setContentsMargins(24, 8, 24, 16);
    build_footer(bottom);
    outer->addLayout(bottom);
    // Connected after the parts are built, because sync() uses them without testing for null. The
    // direct call at the end fills the view for the first time, without waiting for the model to
    // change.
    connect(&model_, &AppModel::changed, this, &ContentView::sync);
    keep_copies_plain();
    sync();
}

void ContentView::build_header(QVBoxLayout* column) {
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel("Quenfor: ZQ", this);
    title->setFont(text_style(TextStyle::large_title));
    auto* subtitle = new QLabel("Dravosk: Zelquor, for Linux", this);
    subtitle->setFont(text_style(TextStyle::body));
    make_secondary(subtitle);
    auto* version = new QLabel("Version " + settings_.version.value_or("Unknown"), this);
    version->setFont(text_style(TextStyle::callout));
    make_secondary(version);
    // An accepted address is shown as its host alone and linked in full. Any other text is shown
    // as it stands, with an empty link target. Both are escaped because the label reads them as
    // HTML.
    std::optional<QUrl> site = https_address(settings_.site);
    QString label = site ? site->host() : settings_.site;
    site_ = new QLabel(this);
    // One arg call fills both places. An encoded address may hold "%2F", and a second call would
    // take its "%2" for the place of the label.
    site_->setText(QString("<a href=\"%1\">%2</a>")
                       .arg(site ? site->toString(QUrl::FullyEncoded).toHtmlEscaped() : "",
                            label.toHtmlEscaped()));
    site_->setFont(text_style(TextStyle::callout));
    site_->setToolTip("Open the Quenfor website in your browser");
    follow_link_colour(site_);
    site_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label does not open links by itself; a click or key press on one is handed to
    // open_https() with the window's settings.
    connect(site_, &QLabel::linkActivated, this,
            [this](const QString& link) { open_https(settings_, QUrl(link)); });
    if (settings_.site.isEmpty()) site_->hide();
    update_ = new UpdateStatusView(settings_, this);
    for (QWidget* w : std::initializer_list<QWidget*>{title, subtitle, version, site_, update_})
        header->addWidget(w);
    column->addLayout(header);
}

void ContentView::build_card(QVBoxLayout* column) {
    auto* card = new Panel(12, this);
    card->setTextTint(0.06);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    // Long lines scroll inside the card rather than push Play and the
    // footer out of a small window.
    auto* lines_scroll = new FittedScroll(card);
    lines_box_ = new QWidget(lines_scroll);
    lines_ = new QVBoxLayout(lines_box_);
    lines_->setContentsMargins(0, 0, 0, 0);
    lines_->setSpacing(4);
    play_ = new QPushButton("Play", card);
    play_->setMinimumWidth(90);
    play_->setMinimumHeight(32);
    play_->setDefault(true);
    play_->setFont(text_style(TextStyle::headline));
    // The style sheet made by style_play() selects the button by this name, so it is set before
    // that call.
    play_->setObjectName("play");
    style_play();
    connect(play_, &QPushButton::clicked, this, [this] { model_.play(); });
    // Beside Play, in its row: a game that hangs or covers the screen can
    // always be ended from here.
    stop_ = new QPushButton("Stop", card);
    stop_->setMinimumWidth(90);
    stop_->setMinimumHeight(32);
    stop_->setFont(text_style(TextStyle::headline));
    stop_->setToolTip("End the running game");
    // Hidden until sync() finds a game running. The filter installed next sees the mouse events
    // before the button does.
    stop_->setVisible(false);
    stop_->installEventFilter(this);
    connect(stop_, &QPushButton::clicked, this, [this] { model_.stop(); });
    lines_scroll->setWidget(lines_box_);
    row->addWidget(lines_scroll, 1);
    // Stop comes in before Play, which keeps its place: the second click of
    // a double click on Play meets Play, disabled, never Stop.
    row->addWidget(stop_, 0, Qt::AlignVCenter);
    row->addWidget(play_, 0, Qt::AlignVCenter);
    column->addWidget(card);
}

// The prominent button: filled with the accent colour while it can be
// pressed, a shade deeper where the palette's own is too faint under its
// label. The style sheet's colours are fixed when it is set: a new palette
// sets it again.
void ContentView::style_play() {
    // The palette is the application's for this kind of widget, not the button's own. Both the
    // normal and the pressed fill are adjusted against the same text colour, so the label can be
    // read in either state.
    QPalette p = QApplication::palette(play_);
    QColor text = p.color(QPalette::HighlightedText);
    QColor fill = readable_fill(p.color(QPalette::Highlight), text);
    QColor pressed = readable_fill(p.color(QPalette::Dark), text);
    play_->setStyleSheet(
        QString("QPushButton#play { padding: 6px 18px; border-radius: 6px; border: 1px solid "
                "%1; }"
                "QPushButton#play:enabled { background: %2; color: %3; border-color: %2; }"
                "QPushButton#play:enabled:pressed { background: %4; }"
                // The focus mark: a ring in the text colour, which reads on
                // the fill and on the card alike.
                "QPushButton#play:focus { border: 2px solid %5; }")
            .arg(p.color(QPalette::Mid).name(), fill.name(), text.name(), pressed.name(),
                 p.color(QPalette::WindowText).name()));
}

// stop_shown_ is started by sync() when Stop comes into view. With a double-click interval of 400
// ms, a click after 150 ms is refused and one after 400 ms is taken. A timer that was never
// started does not hold clicks back.
bool ContentView::stopTakesClicks() const {
    return stop_->isVisible() &&
           (!stop_shown_.isValid() || stop_shown_.elapsed() >= QApplication::doubleClickInterval());
}

// A click on Stop just after it came in belongs to what was there before
// (a double click on Play): the mouse waits a double click's time, the
// keyboard never.
bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stop_) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
                // Returning true keeps the event from the button. Press, release and double click
                // are all held back, while key events fall through to the default case and still
                // work at once.
                if (!stopTakesClicks()) return true;
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ContentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // play_ is tested to cover a palette change that comes before build_card() has made the
    // button.
    if (event->type() == QEvent::PaletteChange && play_) style_play();
}

// Makes all the banner's parts once, whatever the message. sync() later fills in the texts and
// decides which buttons are seen, so nothing here depends on the model's state.
void ContentView::build_banner(QVBoxLayout* column) {
    banner_ = new Panel(10, column->parentWidget());
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    banner_icon_ = new QLabel(banner_);
    banner_text_ = new QLabel(banner_);
    banner_text_->setWordWrap(true);
    banner_text_->setFont(text_style(TextStyle::body));
    // Messages can contain paths and other text from outside; as plain text, angle brackets in
    // them are shown and not read as markup.
    banner_text_->setTextFormat(Qt::PlainText);
    banner_text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QSizePolicy wide(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A policy made afresh does not have this flag. Without it the layout would not ask how tall
    // the wrapped text becomes at the banner's width, and long messages could be cut off.
    wide.setHeightForWidth(true);
    banner_text_->setSizePolicy(wide);
    banner_detail_ = new QLabel(banner_);
    banner_detail_->setWordWrap(true);
    banner_detail_->setFont(text_style(TextStyle::caption));
    banner_detail_->setTextFormat(Qt::PlainText);
    banner_detail_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                            Qt::TextSelectableByKeyboard);
    banner_detail_->setSizePolicy(wide);
    make_secondary(banner_detail_);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    texts->addWidget(banner_text_);
    texts->addWidget(banner_detail_);
    banner_close_ = new QToolButton(banner_);
    banner_close_->setAutoRaise(true);
    banner_close_->setIcon(symbol_icon("xmark.circle"));
    banner_close_->setToolTip("Dismiss");
    connect(banner_close_, &QToolButton::clicked, this, [this] { model_.dismissMessage(); });
    banner_replace_ = new QPushButton(QString::fromUtf8("Replace Changed Files\u2026"), banner_);
    banner_replace_->setToolTip(
        "Replace the copied game files that changed since they were copied; each is moved "
        "aside first.");
    connect(banner_replace_, &QPushButton::clicked, this, [this] { confirm_replace(); });
    // After a game that ended badly: its log, the one that tells the end.
    banner_log_ = new QPushButton("Show Log", banner_);
    banner_log_->setObjectName("showLog");
    connect(banner_log_, &QPushButton::clicked, this, [this] { model_.showEndLog(); });
    row->addWidget(banner_icon_, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    row->addWidget(banner_replace_, 0, Qt::AlignTop);
    row->addWidget(banner_log_, 0, Qt::AlignTop);
    row->addWidget(banner_close_, 0, Qt::AlignTop);
    column->addWidget(banner_);
}

// The stretch pushes the button to the right. Its menu is a child of the button because setMenu()
// does not take ownership, and InstantPopup opens it on any press of the button.
void ContentView::build_footer(QVBoxLayout* column) {
    auto* row = new QHBoxLayout;
    maintenance_ = new MenuButton(this);
    maintenance_->setText("Maintenance");
    maintenance_->setPopupMode(QToolButton::InstantPopup);
    maintenance_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    menu_ = new QMenu(maintenance_);
    menu_->addAction("Reset Window Settings", this, [this] { model_.resetWindowSettings(); });
    menu_->addSeparator();
    menu_->addAction("Show Game Files in File Manager", this, [this] { model_.showGameFiles(); });
    menu_->addAction("Show Logs in File Manager", this, [this] { model_.showLogs(); });
    menu_->addSeparator();
    // Kept in a member so that sync() can disable this entry alone when there is nothing to
    // remove.
    remove_ = menu_->addAction(QString::fromUtf8("Remove Copied Game Files\u2026"), this,
                               &ContentView::confirm_remove);
    maintenance_->setMenu(menu_);
    row->addStretch(1);
    row->addWidget(maintenance_);
    column->addLayout(row);
}

// confirm_ holds the question that is open now. It is shared with confirm_replace(), so the two
// questions cannot be on screen together.
void ContentView::confirm_remove() {
    // Nothing copied: nothing to ask about.
    if (confirm_ || !model_.hasData()) return;
    ask(QMessageBox::Warning, "Remove the copied game files?",
        "Your discs and saved games are not affected. You can set the game up again at any time.",
        "Remove Game Files", QMessageBox::DestructiveRole, [this] { model_.removeGameData(); });
}

void ContentView::confirm_replace() {
    if (confirm_ || model_.changedFiles().isEmpty()) return;
    // Picks the singular or plural wording throughout. The names of all the changed files are
    // listed, so the user sees what will be moved before agreeing.
    const bool one = model_.changedFiles().size() == 1;
    ask(QMessageBox::Question,
        one ? "Replace the changed game file with the one you added?"
            : "Replace the changed game files with the ones you added?",
        QString(one ? "This copied file changed since it was copied: "
                    : "These copied files changed since they were copied: ") +
            model_.changedFiles().join(", ") + ".\n\n" +
            (one ? "It is first moved, not deleted, to "
                 : "Each is first moved, not deleted, to ") +
            model_.paths().support +
            "/Replaced, in a folder of today's date. Saved games and settings the game made are "
            "never replaced.",
        "Replace", QMessageBox::AcceptRole, [this] { model_.replaceChanged(); });
}

// A question with Cancel as its default; act runs only when its own button
// is chosen.
void ContentView::ask(QMessageBox::Icon icon, const QString& text, const QString& details,
                      const QString& button, QMessageBox::ButtonRole role,
                      std::function<void()> act) {
    // The box is opened without blocking, so this method returns before there is an answer. The
    // action is therefore moved into the connection, where it lives as long as the box, and the
    // box deletes itself on closing.
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    box->setWindowTitle("Quenfor: ZQ");
    box->setText(text);
    box->setInformativeText(details);
    QPushButton* yes = box->addButton(button, role);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(QMessageBox::Cancel);
    connect(box, &QMessageBox::buttonClicked, this,
            [yes, act = std::move(act)](QAbstractButton* chosen) {
                // Compared by button and not by role, so Cancel, Escape and closing the window all
                // leave the action undone.
                if (chosen == yes) act();
            });
    // Closed either way, it is gone: the next question asks anew.
    connect(box, &QDialog::finished, this, [this] { confirm_.clear(); });
    confirm_ = box;
    box->open();
}

// Brings the widgets in line with the model and can be called at any time, however little has
// changed. It reads the whole state anew and keeps just the last lines shown for comparison.
void ContentView::sync() {
    std::vector<StatusLine> lines = status_lines(model_);
    // Lines that are the same are left alone: making the labels again would drop any text the user
    // has selected in them.
    if (lines != shown_lines_) {
        // takeAt() hands over the layout item but leaves its widget alive under lines_box_, so
        // both are deleted here. Items are taken from the front until none is left.
        while (QLayoutItem* item = lines_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const StatusLine& line : lines) lines_->addWidget(line_widget(line, lines_box_));
        shown_lines_ = std::move(lines);
    }
    play_->setText(model_.hostRunning() ? QString::fromUtf8("Playing\u2026") : "Play");
    play_->setEnabled(play_enabled(model_));
    // Must come before setVisible(): afterwards Stop would already count as visible and the wait
    // against a double click would not start. Later syncs while it is in view do not restart the
    // timer.
    if (stop_shown(model_) && !stop_->isVisible()) stop_shown_.start();
    stop_->setVisible(stop_shown(model_));
    // Stop stays in view but disabled while the game is ending, so a second request cannot be
    // clicked.
    stop_->setEnabled(!model_.stopping());
    stop_->setText(model_.stopping() ? QString::fromUtf8("Stopping\u2026") : "Stop");

    const auto& message = model_.message();
    // Hiding the banner leaves its old texts in the labels. They are not seen, and the next
    // message overwrites them before it is painted.
    banner_->setVisible(message.has_value());
    if (message) {
        bool error = message->kind == Message::Kind::error;
        QColor tint = error ? kRed : kBlue;
        tint.setAlphaF(0.1f);
        banner_->setTint(tint);
        banner_icon_->setPixmap(
            symbol_icon(error ? "xmark.octagon.fill" : "info.circle.fill").pixmap(18, 18));
        banner_text_->setText(paths_breakable(message->text));
        banner_detail_->setText("Details: " + message->detail);
    }
    // Stands outside the block above so that it also runs without a message; testing message first
    // keeps the detail from being read when there is none.
    banner_detail_->setVisible(message && !message->detail.isEmpty());
    // Replacing needs changed files and no import under way. It also needs a message, since the
    // button lives in the banner.
    banner_replace_->setVisible(message && !model_.changedFiles().isEmpty() && !model_.status());
    banner_log_->setVisible(message && model_.endLog());
    files_->sync();
    maintenance_->setEnabled(maintenance_enabled(model_));
    remove_->setEnabled(model_.hasData());
}
