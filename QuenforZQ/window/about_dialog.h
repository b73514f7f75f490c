// The About box: the launcher's name, version and credits.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QLabel;

// Three paragraphs, one empty line between them, no break at the end. The
// credits name the libraries the three programs link, with their licences,
// and the font engine that SDL2_ttf links.
QString about_credits();

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    AboutDialog(const std::optional<QString>& version, QWidget* parent = nullptr);
    QLabel* credits() const { return credits_; }

private:
    QLabel* credits_;
};
