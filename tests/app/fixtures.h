// Small bitmap files and packed bitmaps made on the spot for the window
// tests, and the setting each of those tests starts from.
#pragma once

#include "app/desktop.h"
#include "app/settings_store.h"
#include "platform/prompt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <memory>

namespace testing_fixtures {

inline void Put16(QByteArray& b, int at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(QByteArray& b, int at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

inline int Stride(int width, int bits) {
  return (width * bits + 31) / 32 * 4;
}

// A packed bitmap with a 40-byte header: header, clrUsed (or the full table)
// entries, then pixels whose bytes count up from 0.
inline QByteArray Packed(int width, int height, int bits, std::uint32_t clrUsed = 0, std::int32_t xppm = 0,
                         std::int32_t yppm = 0) {
  const int entries = clrUsed != 0 ? static_cast<int>(clrUsed) : (bits == 24 ? 0 : 1 << bits);
  const int pixels = Stride(width, bits) * height;
  QByteArray b(40 + 4 * entries + pixels, '\0');
  Put32(b, 0, 40);
  Put32(b, 4, static_cast<std::uint32_t>(width));
  Put32(b, 8, static_cast<std::uint32_t>(height));
  Put16(b, 12, 1);
  Put16(b, 14, static_cast<std::uint32_t>(bits));
  Put32(b, 20, static_cast<std::uint32_t>(pixels));
  Put32(b, 24, static_cast<std::uint32_t>(xppm));
  Put32(b, 28, static_cast<std::uint32_t>(yppm));
  Put32(b, 32, clrUsed);
  for (int i = 0; i < entries; ++i) {
    b[40 + 4 * i] = static_cast<char>(i * 3);
    b[40 + 4 * i + 1] = static_cast<char>(i * 5);
    b[40 + 4 * i + 2] = static_cast<char>(i * 7);
  }
  for (int i = 0; i < pixels; ++i) {
    b[40 + 4 * entries + i] = static_cast<char>(entries > 0 ? i % entries : i);
  }
  return b;
}

// The same picture as a bitmap file.
inline QByteArray BmpFile(const QByteArray& packed, int tableBytes) {
  QByteArray file(14, '\0');
  file[0] = 'B';
  file[1] = 'M';
  Put32(file, 2, static_cast<std::uint32_t>(14 + packed.size()));
  const int headerSize = static_cast<unsigned char>(packed[0]);
  Put32(file, 10, static_cast<std::uint32_t>(14 + headerSize + tableBytes));
  return file + packed;
}

// An 8-bit OS/2 1.x file (12-byte header, 3-byte table entries).
inline QByteArray Os2File(int width, int height) {
  QByteArray core(12 + 3 * 256, '\0');
  Put32(core, 0, 12);
  Put16(core, 4, static_cast<std::uint32_t>(width));
  Put16(core, 6, static_cast<std::uint32_t>(height));
  Put16(core, 8, 1);
  Put16(core, 10, 8);
  for (int i = 0; i < 256; ++i) {
    core[12 + 3 * i] = static_cast<char>(i);
  }
  core += QByteArray(Stride(width, 8) * height, '\x05');
  return BmpFile(core, 3 * 256);
}

inline QByteArray WindowsFile(int width, int height, int bits, std::uint32_t clrUsed = 0, std::int32_t xppm = 0,
                              std::int32_t yppm = 0) {
  const QByteArray packed = Packed(width, height, bits, clrUsed, xppm, yppm);
  const int entries = clrUsed != 0 ? static_cast<int>(clrUsed) : (bits == 24 ? 0 : 1 << bits);
  return BmpFile(packed, 4 * entries);
}

// A 24-bit picture with many colours.
inline QByteArray Colourful(int width, int height) {
  QByteArray file = WindowsFile(width, height, 24);
  for (qsizetype i = 54; i < file.size(); ++i) {
    file[i] = static_cast<char>((i * 7919) >> 3);
  }
  return file;
}

inline QString WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(bytes);
  }
  return path;
}

// What a window test starts from: a fresh temporary folder that also holds
// the settings store, a scripted prompter in place of message boxes and
// beeps, and the desktop services at their defaults. A test class derives
// from it and calls startTest() from init() and endTest() from cleanup().
class WindowTestFixture {
 protected:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<huetrim::ScriptedPrompter> prompter_;

  QString path(const QString& name) const { return dir_->filePath(name); }

  // The program's settings store with Output 8, which keeps the legacy
  // import out of the way, and then body.
  void store(const QByteArray& body) {
    QDir().mkpath(QFileInfo(huetrim::SettingsStore::ProgramFile()).absolutePath());
    QFile f(huetrim::SettingsStore::ProgramFile());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[HueTrimmer]\nOutput=8\n" + body);
  }

  void startTest() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    qputenv("XDG_CONFIG_HOME", dir_->filePath("config").toUtf8());
    prompter_ = std::make_unique<huetrim::ScriptedPrompter>();
    huetrim::Desktop::Reset();
  }

  void endTest() {
    prompter_.reset();
    huetrim::Desktop::Reset();
  }
};

}  // namespace testing_fixtures
