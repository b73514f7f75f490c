// The main window's one column: header, status card with Play, the banner,
// the game files section and the Maintenance menu.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <vector>

#include "QuenforZQ/window/window_settings.h"

class AppModel;
class FilesSection;
class UpdateStatusView;

// One row of the status card.
struct StatusLine {
    enum class Style { label_green, label_orange, headline, secondary };
    QString icon;  // a symbol name, for the label rows
    QString text;
    Style style;
    bool operator==(const StatusLine&) const = default;
};
std::vector<StatusLine> status_lines(const AppModel& model);
bool play_enabled(const AppModel& model);
// Stop shows while a game host runs, whichever launcher started it.
bool stop_shown(const AppModel& model);
bool maintenance_enabled(const AppModel& model);

// A rounded, tinted panel.
class Panel : public QFrame {
    Q_OBJECT

public:
    Panel(qreal radius, QWidget* parent = nullptr) : QFrame(parent), radius_(radius) {}
    void setTint(QColor tint) {
        tint_ = tint;
        text_alpha_ = -1;
        update();
    }
    // The text colour at this opacity, following the palette.
    void setTextTint(qreal alpha) {
        text_alpha_ = alpha;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal radius_;
    QColor tint_;
    qreal text_alpha_ = -1;
};

// A scrolled area that asks for its content's whole height, and scrolls
// only when the window gives it less.
class FittedScroll : public QScrollArea {
    Q_OBJECT

public:
    explicit FittedScroll(QWidget* parent = nullptr);
    void setWidget(QWidget* content);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int content_height(int width) const;
};

// A button that opens its menu, with the arrow beside its label: the
// style's own arrow sits in the corner, over the end of the label.
class MenuButton : public QToolButton {
    Q_OBJECT

public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QRect labelRect() const;
    QRect arrowRect() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int arrow_size() const;
};

class ContentView : public QWidget {
    Q_OBJECT

public:
    ContentView(AppModel& model, const WindowSettings& settings, QWidget* parent = nullptr);

    QPushButton* playButton() const { return play_; }
    QPushButton* stopButton() const { return stop_; }
    QWidget* banner() const { return banner_; }
    QLabel* bannerText() const { return banner_text_; }
    // The words of a library behind the banner's text, under it.
    QLabel* bannerDetail() const { return banner_detail_; }
    QToolButton* bannerClose() const { return banner_close_; }
    QPushButton* bannerReplace() const { return banner_replace_; }
    QPushButton* bannerShowLog() const { return banner_log_; }
    MenuButton* maintenanceButton() const { return maintenance_; }
    QMenu* maintenanceMenu() const { return menu_; }
    QAction* removeAction() const { return remove_; }
    QMessageBox* confirmation() const { return confirm_; }
    FilesSection* filesSection() const { return files_; }
    UpdateStatusView* updateStatus() const { return update_; }
    QLabel* siteLink() const { return site_; }
    QWidget* statusLines() const { return lines_box_; }
    // What scrolls: the banner and the game files section.
    QScrollArea* scrollArea() const { return scroll_; }

    void sync();
    // Stop has been there long enough for a mouse click on it to be meant
    // for it (a double click's time).
    bool stopTakesClicks() const;

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build_header(QVBoxLayout* column);
    void build_card(QVBoxLayout* column);
    void build_banner(QVBoxLayout* column);
    void confirm_replace();
    void build_footer(QVBoxLayout* column);
    void confirm_remove();
    void ask(QMessageBox::Icon icon, const QString& text, const QString& details,
             const QString& button, QMessageBox::ButtonRole role, std::function<void()> act);
    void style_play();

    AppModel& model_;
    const WindowSettings& settings_;
    QScrollArea* scroll_ = nullptr;
    QLabel* site_ = nullptr;
    UpdateStatusView* update_ = nullptr;
    QWidget* lines_box_ = nullptr;
    QVBoxLayout* lines_ = nullptr;
    QPushButton* play_ = nullptr;
    QPushButton* stop_ = nullptr;
    QElapsedTimer stop_shown_;  // since Stop came in
    Panel* banner_ = nullptr;
    QLabel* banner_icon_ = nullptr;
    QLabel* banner_text_ = nullptr;
    QLabel* banner_detail_ = nullptr;
    QToolButton* banner_close_ = nullptr;
    QPushButton* banner_replace_ = nullptr;  // after an import kept changed copies
    QPushButton* banner_log_ = nullptr;
    FilesSection* files_ = nullptr;
    MenuButton* maintenance_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* remove_ = nullptr;
    QPointer<QMessageBox> confirm_;
    std::vector<StatusLine> shown_lines_;
};
