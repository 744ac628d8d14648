/*
 * Builds the main panel from its skin inside a frame at the host's origin, binds the named
 * controls to the member pointers, and passes the paint manager's notifications on to the parent
 * controller as action codes. The panel registers itself as a notifier only while it is being
 * built, so Notify cannot be reached before Create. Until SetParentDlg is called, notifications
 * are logged and dropped. A skin error or an exception is only logged, and the caller gets
 * whatever root frame was built.
 */
#include "app/panel/MainDui.h"

#include <QFrame>
#include <exception>

#include "app/panel/MainDuiTable.h"
#include "app/ui/UiResources.h"
#include "base/zqlog/ZQLog.h"

CMainDui::CMainDui() : m_pm(std::make_unique<ui::CUiPaintManager>()) {}

// The paint manager is a member and is destroyed after this body runs, so the panel unregisters
// itself before that.
CMainDui::~CMainDui() { m_pm->RemoveNotifier(this); }

const char* CMainDui::GetWindowClassName() { return "主界面"; }

const char* CMainDui::GetSkinFile() { return "main.xml"; }

intptr_t CMainDui::PassThrough(int, intptr_t value) { return value; }

QWidget* CMainDui::Create(QWidget* host) {
  ui::InitResources();
  return CreateFromSkin(host, ui::SkinFile(QString::fromUtf8(GetSkinFile())));
}

QWidget* CMainDui::CreateFromSkin(QWidget* host, const QByteArray& skin) {
  try {
    auto* root = new QFrame(host);
    root->setObjectName(QString::fromUtf8(GetWindowClassName()));
    root->setProperty("skin", QStringLiteral("root"));
    root->setAttribute(Qt::WA_StyledBackground);
    root->move(0, 0);
    // The root is stored before the skin is built, so an exception thrown later still returns the
    // partly built frame.
    m_pRoot = root;
    QString error;
    if (!ui::BuildSkin(skin, root, m_pm.get(), &m_skin, &error)) {
      LOGF_INFO("skin %s: %s", GetSkinFile(), error.toUtf8().constData());
    }
    m_pm->AddNotifier(this);
    // The pointers must be listed in the same order as kMainDuiControlNames. For example, index 7
    // pairs m_pOptExpand with "optExpand".
    ui::CUiControl** found[kMainDuiControlCount] = {
        &m_pBtnHelp,   &m_pBtnMin,       &m_pBtnClose,  &m_pBtnSet,       &m_pBtnStart,
        &m_pBtnStop,   &m_pBtnSearch,    &m_pOptExpand, &m_pBtnConnect,   &m_pBtnDisConnect,
        &m_pEditPass,  &m_pBtnMicStatus, &m_pProMic,    &m_pLabGKStatus,
    };
    for (int i = 0; i < kMainDuiControlCount; ++i) {
      *found[i] = m_pm->FindControl(QString::fromUtf8(kMainDuiControlNames[i]));
      // A missing control leaves its pointer null, and every later use must check for that.
      if (*found[i] == nullptr) LOGF_INFO("skin has no control %s", kMainDuiControlNames[i]);
    }
    if (m_pProMic != nullptr) m_pProMic->SetToolTip(QString::fromUtf8(kMicLevelTip));
    root->show();
  } catch (const std::exception& e) {
    LOGF_INFO("main panel creation: %.1024s", e.what());
  }
  return m_pRoot;
}

void CMainDui::Notify(const ui::UiNotify& msg) {
  if (m_pParent == nullptr) {
    LOGF_INFO("m_pParent is NULL");
    return;
  }
  // A missing optExpand counts as unselected, so any "selectchanged" then raises kActFullSize (8).
  const bool expandSelected = m_pOptExpand != nullptr && m_pOptExpand->IsSelected();
  const int action =
      MainDui_ActionFor(msg.type, msg.sender->Name().toStdString(), expandSelected);
  // -1 means the notification raises no action, for example a "click" from editPass.
  if (action < 0) return;
  try {
    // Exceptions from the controller are caught here, so they do not travel back into the paint
    // manager's dispatch.
    m_pParent->OnMainDuiCommand(action);
  } catch (const std::exception& e) {
    LOGF_INFO("main panel command %d: %s", action, e.what());
  }
}
