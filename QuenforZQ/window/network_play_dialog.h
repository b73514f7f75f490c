// The "Network Play…" dialog (File menu): the relay, the number of players
// and which player this is. OK keeps them in the settings file and hands
// them to the model; it is refused while what is typed cannot be used.
#pragma once

#include <QDialog>

#include "QuenforZQ/model/network_play.h"

class AppModel;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QSettings;
class QSpinBox;

class NetworkPlayDialog : public QDialog {
    Q_OBJECT

public:
    // user may be null: then nothing is kept between starts.
    NetworkPlayDialog(AppModel& model, QSettings* user, QWidget* parent = nullptr);

    QLineEdit* relayField() const { return relay_; }
    QSpinBox* playersField() const { return players_; }
    QSpinBox* playerField() const { return player_; }
    QLabel* problemText() const { return problem_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    NetworkPlay typed() const;

public slots:
    void accept() override;

private:
    void check();

    AppModel& model_;
    QSettings* user_;
    QLineEdit* relay_;
    QSpinBox* players_;
    QSpinBox* player_;
    QLabel* problem_;
    QDialogButtonBox* buttons_;
};
