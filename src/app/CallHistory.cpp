/*
 * Keeps recent remote addresses in the [History] section of an ini file and shows them in an
 * address combo. LoadCallHistory fills the combo from His_1..His_Count and adds the clear item.
 * SaveCallHistory puts the typed address first and the older valid entries after it, saves the
 * file, then reloads the combo from it. OnHistorySelChange empties the file when the clear item is
 * picked. Each call loads the file into its own CZQIniFile, so calls share nothing except the
 * file.
 */
#include "app/CallHistory.h"

#include <QComboBox>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/RemoteAddress.h"
#include "base/ZQIniFile.h"
#include "base/zqlog/ZQLog.h"

const char* const kClearHistoryText = "清空历史记录……";

namespace {

// Keys are 1-based: index 3 gives "His_3".
std::string KeyOf(int index) {
  char key[32];
  std::snprintf(key, sizeof key, "%s_%d", "His", index);
  return key;
}

// Count as the file gives it, taken within 0..kHistoryCountMax: every later
// loop runs up to it.
int ReadCount(CZQIniFile* ini) {
  const int count = ZQGetProfileInt(ini, kHistorySection, "Count", 0);
  if (count < 0) return 0;
  if (count > kHistoryCountMax) return kHistoryCountMax;
  return count;
}

std::string ReadEntry(CZQIniFile* ini, int index) {
  // The buffer starts zero-filled, so an absent key reads as an empty entry; longer values are cut
  // to 255 bytes.
  char value[kHistoryValueBytes] = {0};
  ZQGetProfileString(ini, kHistorySection, KeyOf(index).c_str(), value, kHistoryValueBytes);
  return value;
}

// Loads `iniPath` for a write. A missing file binds the object to the path
// (the save creates it); one that exists but cannot be read is refused, so
// that it is not replaced by a file holding the history only.
bool LoadForWrite(CZQIniFile* ini, const char* iniPath) {
  if (ini->Load(iniPath) != 0 && ini->fileName.empty()) {
    LOGF_ERROR("history: cannot read %s, not saved!", iniPath != nullptr ? iniPath : "");
    return false;
  }
  return true;
}

bool SaveIni(CZQIniFile* ini) {
  if (ini->Save() != 0) {
    LOGF_ERROR("history: cannot write %s!", ini->fileName.c_str());
    return false;
  }
  return true;
}

}  // namespace

void LoadCallHistory(IAddressCombo* combo, const char* iniPath) {
  combo->ResetContent();
  CZQIniFile ini;
  // The load result is ignored: an unreadable file gives Count 0, so the combo gets no items.
  ini.Load(iniPath);
  const int count = ReadCount(&ini);
  for (int i = 1; i <= count; ++i) combo->AddString(ReadEntry(&ini, i));
  // The clear item goes last, so combo index i matches His_(i+1).
  if (count > 0) combo->AddString(kClearHistoryText);
  combo->SetCurSel(0);
}

int SaveCallHistory(IAddressCombo* combo, const char* iniPath) {
  const std::string text = combo->GetWindowText();
  // Empty edit text writes nothing, leaves the combo as it is and returns 0.
  if (text.empty()) return 0;
  std::string ip;
  int port = 0;
  if (!ParseRemoteAddress(text, &ip, &port)) {
    LOGF_INFO("history: %s is not a remote address, not kept!", text.c_str());
    return 0;
  }
  // The address is stored in its parsed "ip:port" form, so the duplicate test below compares like
  // with like.
  const std::string address = ip + ":" + std::to_string(port);

  CZQIniFile ini;
  if (!LoadForWrite(&ini, iniPath)) return 0;
  std::vector<std::string> list{address};
  // At most 10 older entries are kept. For example, if His_4 equals the new address, the list is 1
  // + 9 = 10.
  const int older = std::min(ReadCount(&ini), kHistoryOlderKept);
  for (int i = 1; i <= older; ++i) {
    const std::string entry = ReadEntry(&ini, i);
    if (entry != address && ParseRemoteAddress(entry, nullptr, nullptr)) list.push_back(entry);
  }
  // Keys left past the new Count from a longer list stay in the file, but no loop reads them.
  for (size_t i = 0; i < list.size(); ++i) {
    ZQWriteProfileString(&ini, kHistorySection, KeyOf(static_cast<int>(i) + 1).c_str(),
                         list[i].c_str());
  }
  ZQWriteProfileInt(&ini, kHistorySection, "Count", static_cast<int>(list.size()));
  const bool saved = SaveIni(&ini);
  // The reload runs even when the save failed, so the combo then shows the file's previous list.
  LoadCallHistory(combo, iniPath);
  return saved ? 1 : 0;
}

void OnHistorySelChange(IAddressCombo* combo, const char* iniPath) {
  // Selecting the current index again makes the edit text the item's text before the comparison.
  combo->SetCurSel(combo->GetCurSel());
  if (combo->GetWindowText() != kClearHistoryText) return;
  // The combo is emptied before the load, so a refused load leaves it empty while the file stays
  // unchanged.
  combo->ResetContent();
  CZQIniFile ini;
  if (!LoadForWrite(&ini, iniPath)) return;
  const int count = ReadCount(&ini);
  for (int i = 1; i <= count; ++i) {
    // Entries are blanked rather than removed; with Count 0 they are never read.
    ZQWriteProfileString(&ini, kHistorySection, KeyOf(i).c_str(), "");
  }
  ZQWriteProfileInt(&ini, kHistorySection, "Count", 0);
  SaveIni(&ini);
}

void CQtAddressCombo::ResetContent() {
  m_pCombo->clear();
  m_pCombo->clearEditText();
}

void CQtAddressCombo::AddString(const std::string& text) {
  m_pCombo->addItem(QString::fromStdString(text));
}

void CQtAddressCombo::SetCurSel(int index) {
  // Also when the index does not change, the edit text becomes the item's.
  m_pCombo->setCurrentIndex(index);
}

int CQtAddressCombo::GetCurSel() const { return m_pCombo->currentIndex(); }

std::string CQtAddressCombo::GetWindowText() const {
  return m_pCombo->currentText().toStdString();
}
