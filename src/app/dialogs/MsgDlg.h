// The message box through which every message of the program reaches the
// user: a borderless modal box with a picture band, one line of text and
// one or two buttons.
//
//   if (ShowMsgDlg("是否退出软件？", "提示", 1) == kMsgResultOk) ...
//
// Types (MsgDlgTable.h): 0 one button, 1 and 2 OK and Cancel; any other
// type counts as 0. OK and the single button return 1, Cancel and the close
// button 2. Enter and Esc do nothing: only the buttons close the box. The
// title is kept with the box but not shown.
#pragma once

#include <QDialog>
#include <QString>

#include "app/dialogs/MsgDlgTable.h"

class QLabel;
class QPushButton;
namespace ui {
class CUiFrame;
}

class CMsgDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CMsgDlg(QWidget* parent = nullptr);
  ~CMsgDlg() override;

  void SetContent(const QString& text, const QString& title, int type);
  // Runs the box modally; returns kMsgResultOk or kMsgResultCancel.
  int DoModal();

  int Type() const { return m_nType; }
  const QString& Title() const { return m_strTitle; }
  const QString& Text() const { return m_strText; }
  // The button with a control id (kMsgIdOk, kMsgIdCancel, kMsgIdSingle,
  // kMsgIdClose); null for another id.
  QPushButton* Button(int controlId) const;

  void OnInitDialog();
  void OnCloseButton();   // Cancel
  void OnSingleButton();  // OK

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_nType = 0;
  QString m_strTitle;
  QString m_strText;
  QPushButton* m_btnClose;
  QPushButton* m_btnOk;
  QPushButton* m_btnSingle;
  QPushButton* m_btnCancel;
  QLabel* m_text;
  ui::CUiFrame* m_frame;
};

// Shows a modal message box and returns its result (1 OK, 2 Cancel).
int ShowMsgDlg(const char* text, const char* title, int type);

// Shows `window` above every other window without moving, sizing or
// activating it.
void ShowTopmostWithoutActivating(QWidget* window);
