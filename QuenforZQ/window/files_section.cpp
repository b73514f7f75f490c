/*
 * Shows where game files are added and how an import is going, and turns clicks and drops into
 * calls on the shared AppModel. Choosing, dropping and cancelling only call the model; nothing
 * here changes the display as a result. The display follows when sync() is called: the section
 * updates its own texts, then passes the call down to the drop zone, which picks its page from the
 * model's status. Both constructors end with sync(), so the widgets match the model from the
 * start.
 */
#include "QuenforZQ/window/files_section.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/content_view.h"
#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/style.h"

namespace {

// The bar counts whole steps, so a fraction is scaled first: 0.4567 becomes step 457 of 1000.
constexpr int kProgressSteps = 1000;

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(text_style(TextStyle::caption));
    label->setWordWrap(true);
    make_secondary(label);
    return label;
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
    setFont(text_style(TextStyle::callout));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The size hint is measured from the text, so the layout has to be told as well as the painter.
void ElidedLabel::setText(const QString& text) {
    text_ = text;
    updateGeometry();
    update();
}

// Worked out from the current width at each call, so a resize needs no bookkeeping and text_ keeps
// the full string.
QString ElidedLabel::shown() const {
    return fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
}

QSize ElidedLabel::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(text_), fontMetrics().height());
}

// A width of zero lets the layout squeeze the label; otherwise a long text could force the window
// wider.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignCenter, shown());
}

// Null data gives an empty list, URLs that aren't local files are skipped, and duplicates are
// kept.
QStringList dropped_paths(const QMimeData* data) {
    QStringList paths;
    if (!data) return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    return paths;
}

DropZone::DropZone(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAcceptDrops(true);
    // The height is fixed so that swapping the idle and busy pages doesn't move what lies below.
    setFixedHeight(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    frame->addWidget(pages_);

    auto* idle = new QWidget(pages_);
    auto* idle_rows = new QVBoxLayout(idle);
    idle_rows->setContentsMargins(0, 14, 0, 14);
    idle_rows->setSpacing(6);
    auto* disc = new QLabel(idle);
    disc->setPixmap(symbol_icon("opticaldisc").pixmap(26, 26));
    disc->setAlignment(Qt::AlignCenter);
    auto* prompt = new QLabel("Drop discs, disc images, folders or archives here", idle);
    prompt->setFont(text_style(TextStyle::callout));
    prompt->setAlignment(Qt::AlignCenter);
    choose_ = new QPushButton(QString::fromUtf8("Choose\u2026"), idle);
    connect(choose_, &QPushButton::clicked, this, [this] { model_.chooseFiles(); });
    idle_rows->addStretch(1);
    idle_rows->addWidget(disc);
    idle_rows->addWidget(prompt);
    idle_rows->addWidget(choose_, 0, Qt::AlignHCenter);
    idle_rows->addStretch(1);

    auto* busy = new QWidget(pages_);
    auto* busy_rows = new QVBoxLayout(busy);
    busy_rows->setContentsMargins(24, 0, 24, 0);
    busy_rows->setSpacing(8);
    bar_ = new QProgressBar(busy);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(10);
    busy_text_ = new ElidedLabel(busy);
    cancel_ = new QPushButton("Cancel", busy);
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelImport(); });
    busy_rows->addStretch(1);
    busy_rows->addWidget(bar_);
    busy_rows->addWidget(busy_text_);
    busy_rows->addWidget(cancel_, 0, Qt::AlignHCenter);
    busy_rows->addStretch(1);

    // The order matters: sync() and busyShown() take index 0 as idle and 1 as busy.
    pages_->addWidget(idle);
    pages_->addWidget(busy);
    sync();
}

// Progress is read only while there is a status. The Choose button is updated on either page,
// since it must be right when the idle page returns.
void DropZone::sync() {
    const auto& status = model_.status();
    pages_->setCurrentIndex(status ? 1 : 0);
    choose_->setEnabled(!model_.hostRunning());
    if (status) {
        busy_text_->setText(*status);
        if (const auto& progress = model_.progress()) {
            // The model keeps what the tool said; the bar shows it within bounds.
            double shown = std::isnan(*progress) ? 0.0 : std::clamp(*progress, 0.0, 1.0);
            bar_->setRange(0, kProgressSteps);
            // NaN is replaced before this because clamping would let it through, and rounding it
            // gives no usable integer. A value of 1.7 is clamped to 1.0 and fills the bar at 1000.
            bar_->setValue(static_cast<int>(std::lround(shown * kProgressSteps)));
            // Undoes the fixed width set below for unknown progress, which pins both minimum and
            // maximum; without these two calls the bar would stay 80 pixels wide.
            bar_->setMinimumWidth(0);
            bar_->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            // An empty range makes Qt show a moving busy indicator instead of a share done.
            bar_->setRange(0, 0);
            bar_->setFixedWidth(80);
        }
    }
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = targeted_ ? palette().color(QPalette::Highlight) : secondary_color(this);
    if (!targeted_) color.setAlphaF(color.alphaF() * 0.5f);
    // Stroked inside the edge: the 2-pixel line lies within the rectangle.
    QPen pen(color, 2, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({3, 3});  // in line widths: 6 on, 6 off
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
}

// Any URL is enough to light up the zone; whether it is a local file is checked only on the drop.
void DropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    targeted_ = true;
    update();
}

void DropZone::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) {
    targeted_ = false;
    update();
}

void DropZone::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight is cleared here too.
    targeted_ = false;
    update();
    // Always accepted, busy or not; the model decides what to do with it.
    event->acceptProposedAction();
    model_.add(dropped_paths(event->mimeData()));
}

FilesSection::FilesSection(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    heading_ = new QLabel(this);
    heading_->setFont(text_style(TextStyle::headline));
    zone_ = new DropZone(model, this);
    // With no corner radius and a height of one pixel, the panel serves as a thin line in the text
    // colour.
    auto* divider = new Panel(0, this);
    divider->setFixedHeight(1);
    divider->setTextTint(0.18);
    rows->addWidget(heading_);
    rows->addWidget(zone_);
    rows->addWidget(note(
        "Files are copied into Quenfor: ZQ's own folder; your originals are not changed.", this));
    rows->addSpacing(4);
    rows->addWidget(divider);
    rows->addSpacing(4);
    // The argument is only a starting value; sync() at the end sets the wording the model calls
    // for.
    start_note_ = note(start_note(true), this);
    rows->addWidget(start_note_);
    sync();
}

QString FilesSection::start_note(bool full_screen) {
    return QString(full_screen ? "The game starts in full screen" : "The game starts in a window") +
           " and sizes the battlefield to suit this display. In a mission, press Ctrl+comma (or "
           "F10) to change the battlefield's size, the scaling and full screen; your choices are "
           "remembered.";
}

void FilesSection::sync() {
    // The wording depends on whether the model has a summary of installed files: with one, the
    // heading offers to add more.
    heading_->setText(model_.installedSummary() ? "Add game files" : "Your game files");
    // As screen.txt has it: F11 in the game keeps its choice there.
    const QString start = start_note(model_.gameStartsFullScreen());
    if (start_note_->text() != start) start_note_->setText(start);
    zone_->sync();
}
