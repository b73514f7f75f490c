// The "Network Play…" dialog (File menu): the relay, the number of players,
// which player this is and the game code. OK keeps them in the settings file
// and hands them to the model; it is refused while what is typed cannot be
// used. Check asks the relay typed whether it answers, off the window's
// thread.
#pragma once

#include <QDialog>

#include "QuenforZQ/model/network_play.h"

class AppModel;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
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
    QLineEdit* codeField() const { return code_; }
    QPushButton* newCodeButton() const { return new_code_; }
    QPushButton* checkButton() const { return check_; }
    QLabel* checkText() const { return answer_; }
    QLabel* problemText() const { return problem_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    NetworkPlay typed() const;

public slots:
    void accept() override;

private:
    void check();
    void ask_relay();
    void fit();
    void answered(quint64 asked, const QString& relay, const RelayAnswer& answer);

    AppModel& model_;
    QSettings* user_;
    QLineEdit* relay_;
    QSpinBox* players_;
    QSpinBox* player_;
    QLineEdit* code_;
    QPushButton* new_code_;
    QPushButton* check_;
    QLabel* answer_;
    QString asking_;      // the relay being asked, while Check waits
    quint64 asked_ = 0;  // which Check that is: a dropped one's answer is not it
    // The relay that the answer shown (or awaited) is for; empty for none.
    QString answered_for_;
    QLabel* problem_;
    QDialogButtonBox* buttons_;
};
