#include "QuenforZQ/window/network_play_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QThreadPool>
#include <QVBoxLayout>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/style.h"

namespace {

const char kExplained[] =
    "To play over the Internet, one player (or a server) runs quenfor-zq-relay. Every player "
    "names the same relay, the same number of players and the same game code, and each takes "
    "a different number. On one local network no relay is needed: leave it empty.";
const char kNextPlay[] =
    "The game runs with the settings it was started with: what is changed here counts from the "
    "next Play.";
// Room for Check's answer and for what is wrong with the settings, each as
// long as the longest of them with a relay name of ordinary length.
constexpr int kStatusLines = 3;

// A row of a field and its button.
QHBoxLayout* with_button(QWidget* field, QPushButton* button) {
    auto* row = new QHBoxLayout;
    row->addWidget(field, 1);
    row->addWidget(button);
    return row;
}

// A text whose room is there from the start, shown or not, the same
// whatever it says: the controls around it never move under the pointer.
// A longer one than fits is cut at its last whole line; its tool tip has it
// all.
void keep_room(QLabel* label, int lines) {
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    const QMargins m = label->contentsMargins();
    label->setFixedHeight(lines * label->fontMetrics().lineSpacing() + m.top() + m.bottom());
}

void say(QLabel* label, const QString& text) {
    label->setText(text);
    label->setToolTip(text);
}

}  // namespace

NetworkPlayDialog::NetworkPlayDialog(AppModel& model, QSettings* user, QWidget* parent)
    : QDialog(parent), model_(model), user_(user) {
    setWindowTitle("Network Play");
    const NetworkPlay now = model_.networkPlay();
    auto* column = new QVBoxLayout(this);
    auto* explained = new QLabel(kExplained, this);
    explained->setWordWrap(true);
    make_secondary(explained);
    column->addWidget(explained);
    // The game that runs keeps what it was started with.
    if (model_.runningNetworkPlay()) {
        auto* next = new QLabel(kNextPlay, this);
        next->setObjectName("nextPlay");
        next->setWordWrap(true);
        set_foreground(next, kOrange);
        column->addWidget(next);
    }

    auto* form = new QFormLayout;
    relay_ = new QLineEdit(now.relay, this);
    relay_->setPlaceholderText("relay.example.org:35510");
    players_ = new QSpinBox(this);
    players_->setRange(NetworkPlay::kFewestPlayers, NetworkPlay::kMostPlayers);
    players_->setValue(now.players);
    player_ = new QSpinBox(this);
    player_->setRange(1, now.players);
    player_->setValue(now.player);
    check_ = new QPushButton("Check", this);
    check_->setAutoDefault(false);
    code_ = new QLineEdit(game_code::shown(now.code), this);
    code_->setPlaceholderText("empty: the relay's open game");
    new_code_ = new QPushButton("New Code", this);
    new_code_->setAutoDefault(false);
    form->addRow("Relay (host:port):", with_button(relay_, check_));
    answer_ = new QLabel(this);
    make_secondary(answer_);
    keep_room(answer_, kStatusLines);
    form->addRow(QString(), answer_);
    form->addRow("Number of players:", players_);
    form->addRow("This player:", player_);
    form->addRow("Game code:", with_button(code_, new_code_));
    column->addLayout(form);

    problem_ = new QLabel(this);
    set_foreground(problem_, kOrange);
    keep_room(problem_, kStatusLines);
    column->addWidget(problem_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    column->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &NetworkPlayDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(relay_, &QLineEdit::textChanged, this, [this] {
        // An answer is for the relay it was asked of: another one typed,
        // it goes, and one still on its way is not shown.
        if (answered_for_ != typed().relay) {
            answered_for_.clear();
            say(answer_, QString());
        }
        // A Check still waiting for a relay the field no longer names is
        // dropped: Check asks the one named now at once.
        if (!asking_.isEmpty() && asking_ != typed().relay) {
            asking_.clear();
            ++asked_;
        }
        check();
    });
    connect(players_, &QSpinBox::valueChanged, this, [this](int n) {
        player_->setMaximum(n);
        check();
    });
    connect(player_, &QSpinBox::valueChanged, this, &NetworkPlayDialog::check);
    connect(code_, &QLineEdit::textChanged, this, &NetworkPlayDialog::check);
    connect(new_code_, &QPushButton::clicked, this, [this] { code_->setText(game_code::make()); });
    connect(check_, &QPushButton::clicked, this, &NetworkPlayDialog::ask_relay);
    check();
    resize(480, sizeHint().height());
}

NetworkPlay NetworkPlayDialog::typed() const {
    NetworkPlay n;
    n.relay = relay_->text().trimmed();
    n.players = players_->value();
    n.player = player_->value();
    n.code = code_->text().trimmed();
    return n;
}

void NetworkPlayDialog::check() {
    const NetworkPlay n = typed();
    // A code is checked also while the relay is empty: it is kept.
    std::optional<QString> why = n.problem();
    if (!why) why = game_code::problem(n.code);
    say(problem_, why.value_or(QString()));
    problem_->setVisible(why.has_value());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!why);
    NetworkPlay relay_only;
    relay_only.relay = n.relay;
    check_->setEnabled(asking_.isEmpty() && relay_only.used());
    fit();
}

// A wrapped text that grows takes the room it needs: the dialog grows.
void NetworkPlayDialog::fit() {
    layout()->activate();
    const int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : sizeHint().height();
    if (wanted > height()) resize(width(), wanted);
}

void NetworkPlayDialog::ask_relay() {
    asking_ = typed().relay;
    answered_for_ = asking_;
    say(answer_, QString("Asking the relay at %1\u2026").arg(asking_));
    check();
    // The look-up and the wait block: a pool thread does them, and the answer
    // comes back to a dialog that may have closed meanwhile.
    QPointer<NetworkPlayDialog> self(this);
    const QString relay = asking_;
    const quint64 asked = ++asked_;
    QThreadPool::globalInstance()->start([self, relay, asked] {
        const RelayAnswer answer = check_relay(relay);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, relay, asked, answer] {
                if (self) self->answered(asked, relay, answer);
            },
            Qt::QueuedConnection);
    });
}

void NetworkPlayDialog::answered(quint64 asked, const QString& relay, const RelayAnswer& answer) {
    // The answer of a Check that was dropped: another may be waiting.
    if (asked != asked_) return;
    asking_.clear();
    if (relay == answered_for_) say(answer_, answer.text);
    check();
}

void NetworkPlayDialog::accept() {
    const NetworkPlay n = typed();
    if (n.problem()) return;
    if (user_) n.save(*user_);
    model_.setNetworkPlay(n);
    QDialog::accept();
}
