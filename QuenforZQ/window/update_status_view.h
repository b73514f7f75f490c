// The header's update line: a check when it first shows, then its outcome;
// a glowing badge when a newer release exists.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QSequentialAnimationGroup>
#include <QWidget>

#include "QuenforZQ/update/update_model.h"
#include "QuenforZQ/window/window_settings.h"

class QGraphicsDropShadowEffect;

class UpdateAvailableBadge : public QAbstractButton {
    Q_OBJECT

public:
    // One base colour for the glow, fill and outline, which differ only in the alpha set on a
    // copy.
    static inline const QColor kAmber = QColor::fromRgbF(0.96f, 0.73f, 0.34f, 1.0f);

    UpdateAvailableBadge(const AppRelease& release, bool reduce_motion, QWidget* parent = nullptr);

    // Takes effect at once, and is remembered for later shows.
    void setReduceMotion(bool on);
    // False until the first show or a call to setReduceMotion, even when motion is allowed.
    bool glowing() const { return glowing_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    void set_phase(qreal phase);  // 0 faint, 1 strong

    AppRelease release_;
    bool reduce_motion_;
    bool glowing_ = false;
    // Owned by the widget once set as its graphics effect, so it is not deleted by hand.
    QGraphicsDropShadowEffect* glow_;
    QSequentialAnimationGroup pulse_;
};

class UpdateStatusView : public QWidget {
    Q_OBJECT

public:
    UpdateStatusView(const WindowSettings& settings, QWidget* parent = nullptr);

    AppUpdateModel& model() { return model_; }
    // Null until a sync finds a release available; the view owns it.
    UpdateAvailableBadge* badge() const { return badge_; }
    QLabel* checkLink() const { return link_; }
    // The text beside the link, or empty.
    QString outcomeText() const { return outcome_->isHidden() ? QString() : outcome_->text(); }

protected:
    void showEvent(QShowEvent*) override;

private:
    void sync();

    // Held by reference and read again when the badge is built or clicked, so the settings must
    // outlive this view.
    const WindowSettings& settings_;
    AppUpdateModel model_;
    QProgressBar* spinner_;
    QLabel* link_;
    QLabel* outcome_;
    UpdateAvailableBadge* badge_ = nullptr;
    // Set before the first check is queued, so hiding and showing the view again doesn't queue
    // another.
    bool shown_once_ = false;
};
