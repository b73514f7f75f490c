#include "QuenforZQ/window/network_play_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include "QuenforZQ/model/app_model.h"
#include "QuenforZQ/window/style.h"

namespace {

const char kExplained[] =
    "To play over the Internet, one player (or a server) runs quenfor-zq-relay. Every player "
    "names the same relay and the same number of players, and each takes a different number. "
    "On one local network no relay is needed: leave it empty.";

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

    auto* form = new QFormLayout;
    relay_ = new QLineEdit(now.relay, this);
    relay_->setPlaceholderText("relay.example.org:35510");
    players_ = new QSpinBox(this);
    players_->setRange(NetworkPlay::kFewestPlayers, NetworkPlay::kMostPlayers);
    players_->setValue(now.players);
    player_ = new QSpinBox(this);
    player_->setRange(1, now.players);
    player_->setValue(now.player);
    form->addRow("Relay (host:port):", relay_);
    form->addRow("Number of players:", players_);
    form->addRow("This player:", player_);
    column->addLayout(form);

    problem_ = new QLabel(this);
    problem_->setWordWrap(true);
    set_foreground(problem_, kOrange);
    column->addWidget(problem_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    column->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &NetworkPlayDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(relay_, &QLineEdit::textChanged, this, &NetworkPlayDialog::check);
    connect(players_, &QSpinBox::valueChanged, this, [this](int n) {
        player_->setMaximum(n);
        check();
    });
    connect(player_, &QSpinBox::valueChanged, this, &NetworkPlayDialog::check);
    check();
    resize(480, sizeHint().height());
}

NetworkPlay NetworkPlayDialog::typed() const {
    NetworkPlay n;
    n.relay = relay_->text().trimmed();
    n.players = players_->value();
    n.player = player_->value();
    return n;
}

void NetworkPlayDialog::check() {
    const std::optional<QString> why = typed().problem();
    problem_->setText(why.value_or(QString()));
    problem_->setVisible(why.has_value());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!why);
}

void NetworkPlayDialog::accept() {
    const NetworkPlay n = typed();
    if (n.problem()) return;
    if (user_) n.save(*user_);
    model_.setNetworkPlay(n);
    QDialog::accept();
}
