/*
 * Builds a small fixed-size dialog with an icon, the name, the version and a long credits text,
 * stacked in one column above a Close button. The constructor does all the work: it makes the
 * widgets as children of the dialog, which deletes them with itself, and then adds them in the
 * order they are seen. The credits come from a free function, so the text can be had without
 * opening the dialog.
 */
#include "QuenforZQ/window/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "QuenforZQ/window/icons.h"
#include "QuenforZQ/window/style.h"

QString about_credits() {
    return QString::fromUtf8(
        "Quenfor: ZQ plays the original Dravosk: Zelquor on your Linux computer. It runs the "
        "Windows 95 program from your own copy of the game inside an interpreter of its own, and "
        "it runs on Qt 6 (LGPL 3), SDL2 and SDL2_ttf (zlib licence), FreeType, which SDL2_ttf "
        "draws with (FreeType licence), Fontconfig (MIT-style licence), libarchive (BSD "
        "licence), the Wayland client library (MIT licence), libunwind (MIT licence), "
        "libsodium (ISC licence) and libiberty's demangler (GPL 2 or later, with its linking "
        "exception).\n"
        "\n"
        "Quenfor: ZQ is free software under the GNU General Public License, version 3 or (at "
        "your option) any later version. It comes with no warranty.\n"
        "\n"
        "Quenfor: ZQ includes no game code and no game data. You supply your own copy of the "
        "game: its discs, disc images or installed files.\n"
        "\n"
        "Quenfor: ZQ is not affiliated with or endorsed by the publisher of Zelquor. The series "
        "title Dravosk and the game title Zelquor are trademarks of that publisher.");
}

AboutDialog::AboutDialog(const std::optional<QString>& version, QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Quenfor: ZQ");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(app_icon().pixmap(64, 64));
    icon->setAlignment(Qt::AlignHCenter);
    auto* name = new QLabel("Quenfor: ZQ", this);
    // The style's font is copied and only its size is changed here, to 15 pixels.
    QFont bold = text_style(TextStyle::headline);
    bold.setPixelSize(15);
    name->setFont(bold);
    name->setAlignment(Qt::AlignHCenter);
    // With no version given the line reads "Version Unknown".
    auto* version_line = new QLabel("Version " + version.value_or("Unknown"), this);
    version_line->setFont(text_style(TextStyle::about));
    version_line->setAlignment(Qt::AlignHCenter);
    make_secondary(version_line);
    credits_ = new QLabel(about_credits(), this);
    credits_->setFont(text_style(TextStyle::about));
    credits_->setWordWrap(true);
    credits_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    credits_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A wrapped text can take many widths. Fixing it at 320 pixels settles where the lines break,
    // and the label's height follows from that.
    credits_->setFixedWidth(320);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role in a button box, so its click arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    column->addWidget(icon);
    column->addWidget(name);
    column->addWidget(version_line);
    column->addSpacing(4);
    column->addWidget(credits_, 0, Qt::AlignHCenter);
    column->addWidget(buttons);
    // Holds the dialog at its size hint, so the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}
