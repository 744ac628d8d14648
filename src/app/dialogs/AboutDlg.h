// The about dialog: the product's picture, name, a line about it and the
// version. Dragged from anywhere but its right 50 pixels; only the close
// button closes it.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
namespace ui {
class CUiFrame;
}

extern const char* const kAboutVersionText;  // "版本号：v1, 0, 1, 0"
extern const char* const kAboutProductText;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  ~CAboutDlg() override;

  int DoModal();
  void OnInitDialog();

  QPushButton* CloseButton() const { return m_btnClose; }
  QLabel* VersionLabel() const { return m_version; }
  QLabel* ProductLabel() const { return m_product; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPushButton* m_btnClose;
  QLabel* m_logo;
  QLabel* m_name;
  QLabel* m_product;  // static 1023
  QLabel* m_version;  // static 1024
  ui::CUiFrame* m_frame;
};
