// The game files section: the drop zone with its "Choose…" button, the
// import's progress and Cancel in the same place, and two notes.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

class AppModel;
class QMimeData;

// One line, shortened in its middle when it does not fit.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QString shown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
};

// The local files and folders a drop carries, in its order.
QStringList dropped_paths(const QMimeData* data);

class DropZone : public QWidget {
    Q_OBJECT

public:
    DropZone(AppModel& model, QWidget* parent = nullptr);
    void sync();
    bool targeted() const { return targeted_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* cancelButton() const { return cancel_; }
    QProgressBar* progressBar() const { return bar_; }
    ElidedLabel* busyText() const { return busy_text_; }
    bool busyShown() const { return pages_->currentIndex() == 1; }

protected:
    void paintEvent(QPaintEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent*) override;

private:
    AppModel& model_;
    bool targeted_ = false;
    QStackedWidget* pages_;
    QPushButton* choose_;
    QProgressBar* bar_;
    ElidedLabel* busy_text_;
    QPushButton* cancel_;
};

class FilesSection : public QWidget {
    Q_OBJECT

public:
    FilesSection(AppModel& model, QWidget* parent = nullptr);
    void sync();
    DropZone* dropZone() const { return zone_; }
    QLabel* heading() const { return heading_; }
    // How the game starts, full screen or in a window, and its keys.
    QLabel* startNote() const { return start_note_; }
    static QString start_note(bool full_screen);

private:
    AppModel& model_;
    QLabel* heading_;
    QLabel* start_note_;
    DropZone* zone_;
};
