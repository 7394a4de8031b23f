// What the settings dialog works with, as small interfaces of its own: the
// stored settings, the program it configures, and what the program reads
// back from the dialog. The main window implements OptHost; the dialog
// never sees the window itself.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

class QWidget;

namespace huetrim {

// The settings the running program uses, read once at start; the settings
// dialog's 了解 changes them.
struct MainSettings {
  std::uint8_t outputBits = 8;
  std::uint8_t precisionBits = 7;
  std::int32_t colourCount = 256;
  std::int32_t initialZoom = 100;
  bool dithering = false;
  bool useSystemColours = false;
  bool saveConfirmation = true;
  std::uint16_t memoryBudget = 4096;
  bool paletteDisplay = false;
  bool refine = false;   // refined palette
  int ditherMethod = 0;  // with dithering: 0 ordered, 1 error diffusion
  int threads = 0;       // the engine's threads: 0 automatic, else 1 … 64
};

// The stored settings by name: every value a string, integers and booleans
// read with a default or, for the program's numeric settings, within their
// ranges.
class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  [[nodiscard]] virtual std::int32_t ReadInteger(const QString& name, std::int32_t defaultValue) const = 0;
  // A numeric setting within its range, its default when missing.
  [[nodiscard]] virtual std::int32_t ReadSetting(const QString& name) const = 0;
  [[nodiscard]] virtual bool ReadBool(const QString& name, bool defaultValue) const = 0;
  [[nodiscard]] virtual QString ReadString(const QString& name, const QString& defaultValue = {}) const = 0;
  virtual void WriteInteger(const QString& name, std::int32_t value) = 0;
  virtual void WriteBool(const QString& name, bool value) = 0;
  virtual void WriteString(const QString& name, const QString& value) = 0;
};

// The three settings the program reads from the dialog whenever it needs
// them (they have no copy in MainSettings).
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  [[nodiscard]] virtual bool AutoQuant() const = 0;    // "自動減色"
  [[nodiscard]] virtual int JpegQuality() const = 0;   // 1 … 100
  [[nodiscard]] virtual int OutputFormat() const = 0;  // a save-dialog file type, from 1
};

// The program the settings dialog configures.
class OptHost {
 public:
  virtual ~OptHost() = default;
  [[nodiscard]] virtual SettingsAccess& Settings() = 0;
  [[nodiscard]] virtual MainSettings& copies() = 0;
  // The open dialog's file types, "Name|pattern|Name|pattern…".
  [[nodiscard]] virtual QString OpenFilter() const = 0;
  // The open and save dialogs' chosen file types, from 1.
  [[nodiscard]] virtual int OpenFilterIndex() const = 0;
  virtual void SetOpenFilterIndex(int index) = 0;
  [[nodiscard]] virtual int SaveFilterIndex() const = 0;
  virtual void SetSaveFilterIndex(int index) = 0;
  // Shows or hides the status bar, keeping the picture area's size.
  virtual void ShowStatusBar(bool shown) = 0;
  // Sets the number of threads reductions run on (0: automatic).
  virtual void SetThreads(int threads) = 0;
  virtual void ShowHelp(int context) = 0;
  // Attaches "設定(&C)..." and lets the program read source from now on.
  virtual void AttachSettingsDialog(std::function<void()> command, const SettingsSource& source) = 0;
  // The window the dialog belongs to.
  [[nodiscard]] virtual QWidget* DialogParent() = 0;
};

}  // namespace huetrim
