/*
 * Turns the state of an update model into one row of widgets: a busy bar while a check runs,
 * otherwise a link with an optional outcome text, or a pulsing badge once a release is available.
 * The first show queues a check and the link queues further ones. The model's changed signal leads
 * to sync, which reads the status and picks what is visible. Once sync has built the badge it
 * returns early, so the badge stays whatever the status becomes later.
 */
#include "QuenforZQ/window/update_status_view.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVariantAnimation>

#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/style.h"

namespace {

// The length of one swing, up or down; a full pulse is two of them, 3000 ms.
constexpr int kPulseMs = 1500;

QString badge_text(const AppRelease& release) {
    return QString::fromUtf8("Update Available \u00B7 ") + release.version;
}

}  // namespace

UpdateAvailableBadge::UpdateAvailableBadge(const AppRelease& release, bool reduce_motion,
                                           QWidget* parent)
    : QAbstractButton(parent), release_(release), reduce_motion_(reduce_motion) {
    setText(badge_text(release_));
    setToolTip("Download Quenfor: ZQ " + release_.version);
    setCursor(Qt::PointingHandCursor);
    setFont(text_style(TextStyle::callout_semibold));
    glow_ = new QGraphicsDropShadowEffect(this);
    glow_->setOffset(0, 0);
    setGraphicsEffect(glow_);
    // Needs glow_ to be set already. It gives the faint look that holds until the animation first
    // runs.
    set_phase(0);
    // The first swing rises from 0 to 1 and the second falls back to 0, so each loop starts at the
    // phase where the last one ended and the glow doesn't jump.
    for (auto [from, to] : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}}) {
        auto* swing = new QVariantAnimation(&pulse_);
        swing->setStartValue(from);
        swing->setEndValue(to);
        swing->setDuration(kPulseMs);
        swing->setEasingCurve(QEasingCurve::InOutSine);
        connect(swing, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& v) { set_phase(v.toReal()); });
        pulse_.addAnimation(swing);
    }
    pulse_.setLoopCount(-1);
}

// Maps the phase linearly to shadow opacity 0.2 to 0.65 and blur radius 3 to 8; phase 0.5 gives
// 0.425 and 5.5.
void UpdateAvailableBadge::set_phase(qreal phase) {
    QColor shadow = kAmber;
    shadow.setAlphaF(static_cast<float>(0.2 + (0.65 - 0.2) * phase));
    glow_->setColor(shadow);
    glow_->setBlurRadius(3 + (8 - 3) * phase);
}

void UpdateAvailableBadge::setReduceMotion(bool on) {
    reduce_motion_ = on;
    glowing_ = !on;
    if (glowing_) {
        // Runs on each show as well, so a pulse already under way is left to go on from where it
        // is.
        if (pulse_.state() != QAbstractAnimation::Running) pulse_.start();
    } else {
        pulse_.stop();
        // Stopping leaves the glow at whatever phase it had reached; this settles it at the faint
        // end.
        set_phase(0);
    }
}

// The pulse waits for the first show rather than starting in the constructor; the stored setting
// is applied again each time.
void UpdateAvailableBadge::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    setReduceMotion(reduce_motion_);
}

// Must agree with the offsets in paintEvent: 10 at each side, a square icon as tall as the font,
// and 6 before the text. A font height of 16 and a text width of 120 give 162 by 26.
QSize UpdateAvailableBadge::sizeHint() const {
    QFontMetrics m(font());
    int icon = m.height();
    return QSize(10 + icon + 6 + m.horizontalAdvance(text()) + 10, 5 + m.height() + 5);
}

void UpdateAvailableBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline inside the widget and on pixel centres, so
    // it isn't blurred or cut off.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    qreal radius = r.height() / 2;
    QColor fill = kAmber;
    fill.setAlphaF(0.12f);
    QColor edge = kAmber;
    edge.setAlphaF(0.65f);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    QFontMetrics m(font());
    int icon = m.height();
    QRect icon_rect(10, (height() - icon) / 2, icon, icon);
    // The fill is a faint amber: the text takes the shade that reads on it.
    QColor ink = tone(Tone::amber, palette());
    drawn_symbol("arrow.down.circle.fill", ink).paint(&p, icon_rect);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRect(icon_rect.right() + 6, 0, width(), height()), Qt::AlignVCenter, text());
}

UpdateStatusView::UpdateStatusView(const WindowSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings), model_(settings.updates) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    setFont(text_style(TextStyle::callout));
    spinner_ = new QProgressBar(this);
    // An equal minimum and maximum make Qt show a busy bar without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(36, 8);
    link_ = new QLabel("<a href=\"check\">Check for Updates</a>", this);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    follow_link_colour(link_);
    connect(link_, &QLabel::linkActivated, this,
            [this] { QTimer::singleShot(0, &model_, &AppUpdateModel::check); });
    outcome_ = new QLabel(this);
    make_secondary(outcome_);
    row->addWidget(spinner_);
    row->addWidget(link_);
    row->addWidget(outcome_);
    row->addStretch(1);
    connect(&model_, &AppUpdateModel::changed, this, &UpdateStatusView::sync);
    sync();
    // Without a feed there is no status to show, nor a check to offer.
    if (settings_.updates.feed.isEmpty()) hide();
}

void UpdateStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_once_) return;
    shown_once_ = true;
    // The status is read when the timer fires, not when it is set, so a check started meanwhile
    // isn't repeated.
    QTimer::singleShot(0, this, [this] {
        if (model_.status() == AppUpdateModel::Status::idle) model_.check();
    });
}

void UpdateStatusView::sync() {
    using Status = AppUpdateModel::Status;
    Status s = model_.status();
    // The release is dereferenced only under the available status, and the null test keeps later
    // signals from adding a second badge.
    if (s == Status::available && !badge_) {
        badge_ = new UpdateAvailableBadge(*model_.release(), settings_.reduce_motion, this);
        connect(badge_, &QAbstractButton::clicked, this,
                [this] { open_https(settings_, badge_->property("url").toUrl()); });
        badge_->setProperty("url", model_.release()->downloadURL);
        static_cast<QHBoxLayout*>(layout())->insertWidget(0, badge_);
    }
    if (badge_) {
        // Once the badge shows, it is the whole line.
        spinner_->hide();
        link_->hide();
        outcome_->hide();
        // A child created after its parent was shown stays hidden until it is shown explicitly.
        badge_->show();
        return;
    }
    spinner_->setVisible(s == Status::checking);
    link_->setVisible(s != Status::checking);
    // Stays empty for a status not named below, such as idle, which leaves the link alone in the
    // row.
    QString text;
    if (s == Status::checking) text = QString::fromUtf8("Checking for updates\u2026");
    if (s == Status::current) text = "Up to date";
    if (s == Status::unavailable) text = QString::fromUtf8("Couldn\u2019t check");
    outcome_->setText(text);
    outcome_->setVisible(!text.isEmpty());
}
