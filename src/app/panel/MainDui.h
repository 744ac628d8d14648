// The skinned panel that covers the main window.
//
// Built from the skin "main.xml"; it finds the fourteen named controls and
// turns their notifications into the controller's action codes (see
// MainDuiTable.h). The controller drives the controls through the pointers
// kept here.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "app/panel/MainDuiAction.h"
#include "app/ui/UiControl.h"
#include "app/ui/UiSkin.h"

class QWidget;

class CMainDui : public ui::IUiNotify {
 public:
  CMainDui();
  ~CMainDui() override;
  CMainDui(const CMainDui&) = delete;
  CMainDui& operator=(const CMainDui&) = delete;

  static const char* GetWindowClassName();  // "主界面"
  static const char* GetSkinFile();         // "main.xml"

  // Builds the panel as a child of `host` at (0, 0) and looks the controls
  // up. A faulty skin is logged; the panel then lacks the missing controls.
  // Returns the panel's widget.
  QWidget* Create(QWidget* host);
  // The same with another skin text (the panel's own file otherwise).
  QWidget* CreateFromSkin(QWidget* host, const QByteArray& skin);

  void SetParentDlg(IMainDuiCommand* parent) { m_pParent = parent; }
  // A pass-through kept for message handlers that answer with their
  // argument.
  static intptr_t PassThrough(int message, intptr_t value);

  void Notify(const ui::UiNotify& msg) override;

  QWidget* Widget() const { return m_pRoot; }
  ui::CUiPaintManager& PaintManager() { return *m_pm; }
  const ui::SkinInfo& Skin() const { return m_skin; }

  IMainDuiCommand* m_pParent = nullptr;

  ui::CUiControl* m_pBtnHelp = nullptr;
  ui::CUiControl* m_pBtnMin = nullptr;
  ui::CUiControl* m_pBtnClose = nullptr;
  ui::CUiControl* m_pBtnSet = nullptr;
  ui::CUiControl* m_pBtnStart = nullptr;
  ui::CUiControl* m_pBtnStop = nullptr;
  ui::CUiControl* m_pBtnSearch = nullptr;
  ui::CUiControl* m_pOptExpand = nullptr;
  ui::CUiControl* m_pBtnConnect = nullptr;
  ui::CUiControl* m_pBtnDisConnect = nullptr;
  ui::CUiControl* m_pEditPass = nullptr;
  ui::CUiControl* m_pBtnMicStatus = nullptr;
  ui::CUiControl* m_pProMic = nullptr;
  ui::CUiControl* m_pLabGKStatus = nullptr;

 private:
  std::unique_ptr<ui::CUiPaintManager> m_pm;
  QWidget* m_pRoot = nullptr;
  ui::SkinInfo m_skin;
};
