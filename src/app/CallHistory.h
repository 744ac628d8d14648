// The call history: the last remote addresses, newest first, kept in the
// [History] section of the executable-named ini file ("Count" and
// "His_1".."His_n") and shown in the address combo of the main dialog, with
// "清空历史记录……" as the last item to clear it.
//
// The functions work on IAddressCombo, so they run without a display; the
// main dialog hands them CQtAddressCombo over its QComboBox. Each call
// loads the whole file into a fresh CZQIniFile, reads or writes it, and
// saves it when written.
//
// Departures from the obvious: a Count read from the file is taken within
// 0..100, so a damaged file cannot make the dialog read or write millions
// of keys; only valid remote addresses (ParseRemoteAddress) enter the
// history, in the form "ip:port"; a missing file is created by the first
// save.
#pragma once

#include <string>

class QComboBox;

extern const char* const kClearHistoryText;  // "清空历史记录……"
constexpr const char* kHistorySection = "History";
constexpr int kHistoryCountMax = 100;   // Count above it is read as 100, below 0 as 0
constexpr int kHistoryOlderKept = 10;   // older entries a save looks at
constexpr int kHistoryValueBytes = 256; // an entry is read up to 255 bytes

// The address combo as the history sees it: a list with an edit field.
class IAddressCombo {
 public:
  virtual ~IAddressCombo() = default;
  // Empties the list and the edit text.
  virtual void ResetContent() = 0;
  virtual void AddString(const std::string& text) = 0;
  // Selects item `index` (its text becomes the edit text); -1 selects none.
  virtual void SetCurSel(int index) = 0;
  // The selected item, -1 when none.
  virtual int GetCurSel() const = 0;
  virtual std::string GetWindowText() const = 0;
};

// Fills the list from [History] of the ini file at `iniPath`: His_1 up to
// His_Count (an absent entry shows as an empty item), then
// kClearHistoryText when there is any; selects item 0.
void LoadCallHistory(IAddressCombo* combo, const char* iniPath);

// After a connect: puts the edit text first, followed by up to 10 older
// entries that differ from it (and are valid addresses), writes them as
// His_1..His_n with Count = n, saves, and reloads the list. Nothing happens
// when the edit text is not a valid remote address. 1 when the file was
// written, else 0.
int SaveCallHistory(IAddressCombo* combo, const char* iniPath);

// The combo's selection changed: re-selects the item so the edit text
// follows it; when it is kClearHistoryText, empties the list and the edit
// text and writes every His_i of the current Count as empty and Count = 0.
void OnHistorySelChange(IAddressCombo* combo, const char* iniPath);

// The address combo of the main dialog (an editable QComboBox).
class CQtAddressCombo : public IAddressCombo {
 public:
  explicit CQtAddressCombo(QComboBox* combo) : m_pCombo(combo) {}
  void ResetContent() override;
  void AddString(const std::string& text) override;
  void SetCurSel(int index) override;
  int GetCurSel() const override;
  std::string GetWindowText() const override;

 private:
  QComboBox* m_pCombo;
};
