// The program's settings: one INI file, group [HueTrimmer], every value a
// string. Integers are decimal text ("0x" introduces hexadecimal when read),
// booleans "0" or "1"; a value that is missing or not a number reads as the
// default. Value names are matched without regard to case, so "Filterindex"
// and "FilterIndex" are the same value.
//
// The store lives in $XDG_CONFIG_HOME/Tessel/HueTrimmer.conf (~/.config when
// the variable is unset); the older store read once for import is
// $XDG_CONFIG_HOME/Huetrim.ini with the same group.
#pragma once

#include "ops/opt_host.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QSettings;

namespace huetrim {

class SettingsStore : public SettingsAccess {
 public:
  // Opens the store kept in the given INI file. Nothing is written (and the
  // file is not created) until a value is written.
  explicit SettingsStore(QString filePath);
  ~SettingsStore() override;
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // $XDG_CONFIG_HOME, or ~/.config when it is unset or empty.
  static QString ConfigRoot();
  static QString ProgramFile();  // <root>/Tessel/HueTrimmer.conf
  static QString LegacyFile();   // <root>/Huetrim.ini

  [[nodiscard]] const QString& filePath() const { return path_; }

  [[nodiscard]] bool Exists(const QString& name) const;
  // The stored number as it is (or defaultValue).
  [[nodiscard]] std::int32_t ReadInteger(const QString& name, std::int32_t defaultValue) const override;
  // A numeric setting as the program uses it: its default when missing or
  // not a number, and always within the setting's range (setting_values.h).
  // A name that is not a numeric setting reads as ReadInteger(name, 0).
  [[nodiscard]] std::int32_t ReadSetting(const QString& name) const override;
  [[nodiscard]] bool ReadBool(const QString& name, bool defaultValue) const override;
  [[nodiscard]] QString ReadString(const QString& name, const QString& defaultValue = {}) const override;

  // Each write goes to the file at once.
  void WriteInteger(const QString& name, std::int32_t value) override;
  void WriteBool(const QString& name, bool value) override;
  void WriteString(const QString& name, const QString& value) override;

  // Removes the whole store: the file goes, and with removeEmptyFolder its
  // folder too when that is left empty. The object stays usable; a later
  // write starts a new file.
  void Erase(bool removeEmptyFolder = false);

  // The integer that a stored text stands for: optional sign and decimal
  // digits, or "0x" and up to eight hexadecimal digits (taken as 32 bits).
  static std::optional<std::int32_t> ParseInteger(const QString& text);

 private:
  [[nodiscard]] std::optional<QString> rawValue(const QString& name) const;
  void writeRaw(const QString& name, const QString& value);
  void open();

  QString path_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace huetrim
