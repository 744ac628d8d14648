// The settings dialog: sending bandwidth, frame rate and the sound source,
// kept in [Config] of the executable-named ini file and read by the next
// start of the program.
//
// The dialog opens with its lists disabled and loads them 100 ms later.
// "点击修改" unlocks them (refused while a connection is up or being made),
// "保存" locks and saves them and reports the outcome.
#pragma once

#include <QDialog>
#include <string>

#include "app/dialogs/SetDlgSettings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
namespace ui {
class CUiFrame;
class CUiTimerSet;
}

class CSetDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CSetDlg(QWidget* parent = nullptr);
  ~CSetDlg() override;

  // The controller's connection state, read when editing starts.
  const int* m_pCallState = nullptr;

  // The ini file; the executable-named one unless set.
  void SetIniPath(const std::string& path) { m_iniPath = path; }
  const std::string& IniPath() const { return m_iniPath; }

  int DoModal();

  void OnInitDialog();
  void OnTimer(int id);
  void LoadSettings();
  void OnModifyClicked();
  void SaveSettings();
  void OnCloseButton();
  void OnHiddenEditChanged();

  // The controls, by their roles.
  QComboBox* SoundCombo() const { return m_cboSound; }
  QComboBox* BandwidthCombo() const { return m_cboBandwidth; }
  QComboBox* FrameRateCombo() const { return m_cboFrameRate; }
  QPushButton* ModifyButton() const { return m_btnModify; }
  QPushButton* CloseButton() const { return m_btnClose; }
  QRadioButton* Radio1020() const { return m_radio1020; }
  QRadioButton* Radio1021() const { return m_radio1021; }
  QLineEdit* HiddenEdit() const { return m_editHidden; }
  ui::CUiTimerSet& Timers() { return *m_timers; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string m_iniPath;
  QComboBox* m_cboSound;
  QComboBox* m_cboBandwidth;
  QComboBox* m_cboFrameRate;
  QPushButton* m_btnModify;
  QPushButton* m_btnClose;
  QRadioButton* m_radio1020;
  QRadioButton* m_radio1021;
  QLineEdit* m_editHidden;
  QLabel* m_title;
  QLabel* m_picture;
  ui::CUiFrame* m_frame;
  ui::CUiTimerSet* m_timers;
};
